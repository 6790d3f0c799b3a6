// Parsers for the Linux host files behind the POSIX host facts. Each takes the file's text,
// so the reading stays thin and the parsing is tested with fixtures on any platform.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/system/sysinfo.h"
#include "client/system/text.h"
#include "lib/base/error.h"

namespace kivet::system {

// KEY=value lines of /etc/os-release; values may be quoted ("..." or '...') with backslash
// escapes inside double quotes. Comments and malformed lines are skipped.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

struct OSRelease {
  std::string platform;  // ID, "linux" when absent
  std::string family;    // the first known distribution root among ID and ID_LIKE
  std::string version;   // VERSION_ID
};
OSRelease PlatformFromOSRelease(std::string_view text);

// One entry per "processor" block of /proc/cpuinfo.
std::vector<CPUInfoStat> ParseCPUInfo(std::string_view text);

// /proc/meminfo (kB values) into bytes; used = total - available.
// Error: "meminfo: MemTotal missing" when the total is absent.
kv::Result<VirtualMemoryStat> ParseMemInfo(std::string_view text);

// The "cpu" line ("cpu-total") or the "cpuN" lines of /proc/stat, with times in clock ticks of
// ticksPerSecond. Error: "stat: no cpu line" when none is found.
kv::Result<std::vector<CPUTimesStat>> ParseProcStat(std::string_view text, bool perCPU,
                                                    double ticksPerSecond);
// The "btime" of /proc/stat; 0 when absent.
uint64_t ParseBootTime(std::string_view text);

// Evidence for virtualisation that Linux offers without privileges.
struct VirtEvidence {
  std::string detectVirt;  // output of systemd-detect-virt, empty when it is not installed
  bool detectVirtRan = false;
  std::string cpuinfo;     // /proc/cpuinfo
  std::string sysVendor;   // /sys/class/dmi/id/sys_vendor
  std::string productName; // /sys/class/dmi/id/product_name
  std::string modules;     // /proc/modules
  bool dockerEnv = false;  // /.dockerenv
  bool containerEnv = false;  // /run/.containerenv
  std::string initCgroup;  // /proc/1/cgroup
};
// System in lower case ("kvm", "vmware", "hyperv", "docker", ...) and role "guest" or "host";
// "unknown" for both when nothing points either way.
VirtInfo ClassifyLinuxVirtualization(const VirtEvidence& e);

}  // namespace kivet::system
