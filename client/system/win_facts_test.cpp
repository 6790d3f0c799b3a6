/*
 * Tests the Windows fact functions on literal input, so no registry, firmware or PowerShell is
 * needed. Most tests walk a table of cases and use SCOPED_TRACE to tell which one failed. The
 * PowerShell run goes through a FakeCommandRunner whose programs and output change between calls,
 * and the firmware tables are put together byte by byte with processorStruct and smbios.
 */
#include "client/system/win_facts.h"

#include <gtest/gtest.h>

#include "client/system/fakes.h"

namespace kivet::system {
namespace {

TEST(WindowsPlatformTest, FromRegistryValues) {
  struct Case {
    const char* name;
    WindowsVersionKey key;
    const char* want;
  };
  // Builds 21999 and 22000 pin both sides of the rename. The empty build text and "22000a" check
  // that a number that cannot be read to its end leaves the name alone, even though the digits of
  // the second are above the limit.
  const Case cases[] = {
      {"windows 10", {"Windows 10 Pro", "19045", std::nullopt}, "Microsoft Windows 10 Pro"},
      {"windows 11 keeps the old product name", {"Windows 10 Pro", "22631", std::nullopt},
       "Microsoft Windows 11 Pro"},
      {"first windows 11 build", {"Windows 10 Enterprise", "22000", std::nullopt}, "Microsoft Windows 11 Enterprise"},
      {"last windows 10 build", {"Windows 10 Enterprise", "21999", std::nullopt}, "Microsoft Windows 10 Enterprise"},
      {"unreadable build number", {"Windows 10 Home", "", std::nullopt}, "Microsoft Windows 10 Home"},
      {"build number with junk", {"Windows 10 Home", "22000a", std::nullopt}, "Microsoft Windows 10 Home"},
      {"server is never renamed", {"Windows Server 2022 Datacenter", "20348", std::nullopt},
       "Microsoft Windows Server 2022 Datacenter"},
      {"already prefixed", {"Microsoft Windows XP", "2600", std::string("Service Pack 3")},
       "Microsoft Windows XP Service Pack 3"},
      {"service pack", {"Windows 7 Professional", "7601", std::string("Service Pack 1")},
       "Microsoft Windows 7 Professional Service Pack 1"},
      {"empty CSDVersion still adds the blank", {"Windows 8.1 Pro", "9600", std::string("")},
       "Microsoft Windows 8.1 Pro "},
      {"empty product name", {"", "", std::nullopt}, "Microsoft "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsPlatform(c.key), c.want);
  }
}

TEST(WindowsPlatformTest, FamilyAndVersion) {
  // Product types outside 1 to 3 give an empty family, not an error.
  const std::pair<int, const char*> families[] = {
      {1, "Standalone Workstation"}, {2, "Server (Domain Controller)"}, {3, "Server"}, {0, ""}, {4, ""}, {-1, ""}};
  for (const auto& [type, want] : families) {
    SCOPED_TRACE(type);
    EXPECT_EQ(WindowsPlatformFamily(type), want);
  }
  EXPECT_EQ(WindowsPlatformVersion(10, 0, 22631, 3007), "10.0.22631.3007 Build 22631.3007");
  EXPECT_EQ(WindowsPlatformVersion(6, 1, 7601, 0), "6.1.7601.0 Build 7601.0");
}

// VMTools is listed but stopped, so the running heartbeat service alone has to decide the result.
// The lines end in "\r\n", which the line splitting must cope with.
constexpr const char* kGuestListing =
    "Status   Name               DisplayName\r\n"
    "------   ----               -----------\r\n"
    "Running  AudioSrv           Windows Audio\r\n"
    "Running  vmicheartbeat      Hyper-V Heartbeat Service\r\n"
    "Stopped  VMTools            VMware Tools\r\n";

TEST(ServicesListTest, Classification) {
  struct Case {
    const char* name;
    const char* listing;
    VirtInfo want;
  };
  // These cases pin three rules: vmcompute counts in whatever state it is listed, a guest service
  // needs "Running" earlier on its own line, and upper and lower case differ. The listing without
  // a final line break checks that its last line is still examined.
  const Case cases[] = {
      {"hyper-v guest", kGuestListing, {"HyperV", "guest"}},
      {"vmcompute wins over the guest service",
       "Running  vmcompute  Hyper-V Host Compute Service\nRunning  vmicheartbeat  Hyper-V Heartbeat\n",
       {"HyperV", "host"}},
      {"vmcompute stopped still counts", "Stopped  vmcompute  Hyper-V Host Compute Service\n", {"HyperV", "host"}},
      {"heartbeat only stopped", "Stopped  vmicheartbeat  Hyper-V Heartbeat Service\nRunning  Dhcp  DHCP Client\n",
       {"unknown", "unknown"}},
      {"state and name on different lines", "Running\nvmicheartbeat\n", {"unknown", "unknown"}},
      {"name before the state", "vmicheartbeat Running\n", {"unknown", "unknown"}},
      {"vmware", "Running  VMTools  VMware Tools\n", {"VMware", "guest"}},
      {"kvm", "Running  QEMU-GA  QEMU Guest Agent\n", {"KVM", "guest"}},
      {"case matters", "running  qemu-ga  QEMU Guest Agent\nRUNNING VMTOOLS\n", {"unknown", "unknown"}},
      {"last line without a break", "Stopped  X\nRunning  QEMU-GA", {"KVM", "guest"}},
      {"empty", "", {"unknown", "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtInfo got = VirtInfoFromServicesList(c.listing);
    EXPECT_EQ(got.system, c.want.system);
    EXPECT_EQ(got.role, c.want.role);
  }
}

// One runner passes through three stages: program not found, failing run, good run. Their order
// matters, because the path registered for the second stage also serves the third.
TEST(ServicesListTest, PowershellRun) {
  FakeCommandRunner runner;
  auto missing = VirtualizationFromPowershell(runner);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "exec: \"powershell.exe\": executable file not found in $PATH");
  // A failed lookup of the program has to return before anything is run.
  EXPECT_TRUE(runner.calls.empty());

  const std::string ps = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  runner.programs = {{"powershell.exe", ps}};
  // The output text is filled in too, so the check below shows that the message is built from the
  // error text and not from the partial listing.
  runner.output = RunOutput{"partial", "Get-Service : access denied", kv::Error("exit status 1")};
  auto failed = VirtualizationFromPowershell(runner);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "error on " + ps + " Get-Service: Get-Service : access denied");

  runner.output = RunOutput{kGuestListing, "", kv::Error()};
  auto ok = VirtualizationFromPowershell(runner);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->system, "HyperV");
  EXPECT_EQ(ok->role, "guest");
  EXPECT_EQ(runner.calls.back().program, ps);
  EXPECT_EQ(runner.calls.back().args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "Get-Service"}));
  // Merged streams would let error text into the listing that gets classified.
  EXPECT_FALSE(runner.calls.back().mergeStderr);
}

// An SMBIOS processor structure of the 3.x length with the given family bytes.
std::vector<uint8_t> processorStruct(uint8_t family, uint16_t family2) {
  // 0x2A is the shortest length that holds the 16-bit family, whose two bytes are the last of the
  // structure.
  std::vector<uint8_t> s(0x2A, 0);
  s[0] = 4;
  s[1] = 0x2A;
  s[0x06] = family;
  // The low byte goes first: 0x0118 is stored as 18 01.
  s[0x28] = static_cast<uint8_t>(family2);
  s[0x29] = static_cast<uint8_t>(family2 >> 8);
  return s;
}

// Joins the structures behind an 8-byte header and writes their total size into it. lengthAdjust
// changes only the stated length and not the data, so a table can claim fewer bytes than the
// buffer holds.
std::vector<uint8_t> smbios(std::initializer_list<std::vector<uint8_t>> parts, int lengthAdjust = 0) {
  std::vector<uint8_t> raw = {0, 3, 4, 0, 0, 0, 0, 0};
  for (const auto& p : parts) {
    for (uint8_t b : p) raw.push_back(b);
  }
  // A 42-byte processor structure with two closing NUL bytes makes raw 52 bytes long, so 44 is
  // stated, stored as 2C 00 00 00.
  uint32_t len = static_cast<uint32_t>(static_cast<int>(raw.size()) - 8 + lengthAdjust);
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<uint8_t>(len >> (8 * i));
  return raw;
}

TEST(SMBIOSTest, ProcessorFamilies) {
  const std::vector<uint8_t> bios = {0, 4, 0, 0, 'V', 'e', 'n', 0, 'X', 0, 0};  // with two strings
  const std::vector<uint8_t> noStrings = {0, 0};
  // A type 127 structure ends the walk, whatever follows it.
  const std::vector<uint8_t> end = {127, 4, 0xff, 0xff, 0, 0};
  // The first family, 0xC6, is read straight from its byte as 198. The 0xFE of the second sends
  // the reader to the 16-bit field, where 0x0118 is 280.
  auto p1 = processorStruct(0xC6, 0);
  auto p2 = processorStruct(0xFE, 0x0118);
  std::vector<uint8_t> p1s = p1;
  p1s.insert(p1s.end(), {'C', 'P', 'U', 0, 0});
  std::vector<uint8_t> p2s = p2;
  p2s.insert(p2s.end(), noStrings.begin(), noStrings.end());

  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    std::vector<int> want;
  };
  std::vector<uint8_t> truncated = smbios({bios, p1s});
  // p1s has 47 bytes, so cutting 20 leaves 27 of a structure that states 42. The header still
  // claims the full table, which makes the buffer size the bound that has to stop the walk.
  truncated.resize(truncated.size() - 20);
  // Where the stated length is reduced by the size of p2s, the second processor is still in the
  // buffer but outside the table, so only 198 may come back.
  const Case cases[] = {
      {"two sockets", smbios({bios, p1s, p2s, end}), {198, 280}},
      {"nothing after the end marker", smbios({end, p1s}), {}},
      {"table length shorter than the buffer", smbios({bios, p1s, p2s}, -static_cast<int>(p2s.size())), {198}},
      {"truncated structure", truncated, {}},
      {"header only", smbios({}), {}},
      {"too short for a header", {0, 3, 4}, {}},
      {"structure length below 4", smbios({{4, 2, 0, 0, 0, 0}}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SMBIOSProcessorFamilies(c.raw), c.want);
  }
}

TEST(WindowsZoneTest, Abbreviations) {
  struct Case {
    const char* key;
    bool daylight;
    const char* want;
  };
  // "Arabian Standard Time" is not in the zone table and shows the fallback to capitals; an empty
  // key has none and gives empty text.
  const Case cases[] = {
      {"W. Europe Standard Time", false, "CET"},
      {"W. Europe Standard Time", true, "CEST"},
      {"Eastern Standard Time", true, "EDT"},
      {"UTC", false, "UTC"},
      {"Arabian Standard Time", false, "AST"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(WindowsZoneAbbrev(c.key, c.daylight), c.want);
  }
}

TEST(WindowsCommandLineTest, QuotesForTheCRuntime) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  };
  // Backslashes alone do not call for quotes, as the first case shows. In the "dir" case the inner
  // backslash stays single because a blank follows it, while the last one is doubled before the
  // closing quote. In the final case two backslashes before a quote become five.
  const Case cases[] = {
      {{"C:\\Windows\\powershell.exe", "-NoProfile", "Get-Service"}, "C:\\Windows\\powershell.exe -NoProfile Get-Service"},
      {{"C:\\Program Files\\x.exe", ""}, "\"C:\\Program Files\\x.exe\" \"\""},
      {{"a\"b"}, "\"a\\\"b\""},
      {{"dir\\ with space\\"}, "\"dir\\ with space\\\\\""},
      {{"x\\\\\"y"}, "\"x\\\\\\\\\\\"y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(WindowsCommandLine(c.args), c.want);
  }
}

}  // namespace
}  // namespace kivet::system
