// What the Windows host facts compute from the values the platform layer reads (registry,
// version information, the service listing). Pure functions, so they are tested everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/system/command_runner.h"
#include "client/system/sysinfo.h"
#include "lib/base/duration.h"

namespace kivet::system {

// Values of "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion" the platform text uses.
struct WindowsVersionKey {
  std::string productName;                 // "ProductName"
  std::string currentBuildNumber;          // "CurrentBuildNumber" (text in the registry)
  std::optional<std::string> csdVersion;   // "CSDVersion", when the value exists
};

// "Microsoft Windows 11 Pro Service Pack 1": builds above 21999 call "Windows 10" "Windows 11",
// "Microsoft " goes in front when missing, and an existing CSDVersion follows after a blank.
std::string WindowsPlatform(const WindowsVersionKey& key);

// The product type of the running system: 1 workstation, 2 domain controller, 3 server.
std::string WindowsPlatformFamily(int productType);

// "10.0.22631.3007 Build 22631.3007".
std::string WindowsPlatformVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t ubr);

// Classifies the text of PowerShell's "Get-Service" listing, before any case conversion:
// ("HyperV", "host"), ("HyperV", "guest"), ("VMware", "guest"), ("KVM", "guest") or
// ("unknown", "unknown").
VirtInfo VirtInfoFromServicesList(std::string_view listing);

// Looks up powershell.exe, runs "Get-Service" (killed after limit) and classifies its output.
// Error when the run fails: "error on <path> Get-Service: <stderr>".
kv::Result<VirtInfo> VirtualizationFromPowershell(CommandRunner& runner,
                                                  kv::Duration limit = std::chrono::minutes(1));

// The processor family code of every processor (type 4) structure of the SMBIOS table, as
// GetSystemFirmwareTable('RSMB') returns it (an 8-byte header, then the structures). A code
// of 0xFE points to the 16-bit "Processor Family 2" field. Truncated structures end the walk.
std::vector<int> SMBIOSProcessorFamilies(const std::vector<uint8_t>& raw);

// The abbreviation of a Windows time zone from its registry key name ("W. Europe Standard
// Time" gives "CET", or "CEST" in daylight time); unknown zones give the capitals of the name.
std::string WindowsZoneAbbrev(const std::string& keyName, bool daylight);

// A command line that the Microsoft C runtime splits back into exactly args.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace kivet::system
