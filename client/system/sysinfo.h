// Host facts: the one interface through which the agent learns about the machine it runs on
// (names, operating system, CPUs, memory, addresses, CPU load, IO wait, virtualisation).
// The connection request reads most facts once per connection; the monitor reads CPU load,
// IO wait and memory at every measurement.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/system/command_runner.h"
#include "lib/base/error.h"
#include "lib/base/timefmt.h"
#include "lib/sync/context.h"

namespace kivet::system {

// One processor entry as the platform reports it (per logical processor on Linux, per
// package on Windows).
struct CPUInfoStat {
  int32_t CPU = 0;  // index
  std::string VendorID;
  std::string Family;
  std::string Model;
  int32_t Stepping = 0;
  std::string PhysicalID;
  std::string CoreID;
  int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
  int32_t CacheSize = 0;  // KB
  std::vector<std::string> Flags;
  std::string Microcode;
};

struct CPUInfo {
  std::vector<CPUInfoStat> CPUs;
  int NumCores = 0;  // logical CPUs, 0 when unknown
};

struct HostInfoStat {
  std::string Hostname;
  uint64_t Uptime = 0;    // seconds
  uint64_t BootTime = 0;  // seconds since the epoch
  uint64_t Procs = 0;
  std::string OS;  // "linux", "windows"
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;  // left empty; see SysInfo::VirtualizationInfo
  std::string VirtualizationRole;    // left empty
  std::string HostID;
};

// Memory counters in bytes. Those a platform does not have stay 0.
struct VirtualMemoryStat {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t Shared = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapFree = 0;
};

// CPU times in seconds, for one CPU or for all together ("cpu-total").
struct CPUTimesStat {
  std::string CPU;
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0,
         Steal = 0, Guest = 0, GuestNice = 0;
};

// One interface address: an IP with its prefix length (an IP network), a bare IP
// (PrefixLen < 0), or something that is neither (IP empty).
struct InterfaceAddr {
  std::vector<uint8_t> IP;  // 4 or 16 bytes
  int PrefixLen = -1;
};

// The current local time with the zone the host uses for it.
struct LocalTime {
  kv::SystemTime Time;
  kv::CivilTime Civil;
  std::string Zone;  // abbreviation, for example "CET"
};

// The reference point of CPUPercentIOWait, shared by every caller of one provider: each call
// compares with the previous one and moves the reference.
struct LastCallCPU {
  std::mutex mu;
  // guarded by mu: none before the first call
  std::optional<std::vector<CPUTimesStat>> lastCPUTimes;
  std::optional<std::vector<CPUTimesStat>> lastPerCPUTimes;
};

// Entries and logical count; whatever was gathered comes back even with an error.
struct CPUInfoResult {
  CPUInfo info;
  kv::Error err;
};

// "uname -a" output, trimmed; the text may come back together with the run's error.
struct UnameResult {
  std::string text;
  kv::Error err;
};

struct VirtInfo {
  std::string system;
  std::string role;
};

class SysInfo {
 public:
  virtual ~SysInfo() = default;
  virtual CPUInfoResult CPUInfo(const kv::ContextPtr& ctx) = 0;
  // Busy percentage of all CPUs since the previous call (the first call: since start).
  virtual kv::Result<double> CPUPercent(const kv::ContextPtr& ctx) = 0;
  // IO-wait percentage since the previous call; the first call fails.
  virtual kv::Result<double> CPUPercentIOWait(const kv::ContextPtr& ctx) = 0;
  virtual std::string BuildArch() = 0;
  virtual kv::Result<HostInfoStat> HostInfo(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<std::string> Hostname() = 0;
  virtual kv::Result<std::vector<InterfaceAddr>> InterfaceAddrs() = 0;
  virtual kv::Result<VirtualMemoryStat> MemoryStats(const kv::ContextPtr& ctx) = 0;
  virtual LocalTime SystemTime() = 0;  // the current local time
  virtual UnameResult Uname(const kv::ContextPtr& ctx) = 0;
  // System in upper case (HYPERV, VMWARE, KVM, UNKNOWN, ...), role in lower case
  // ("host", "guest", "unknown"); both empty with the error on failure.
  virtual kv::Result<VirtInfo> VirtualizationInfo(const kv::ContextPtr& ctx) = 0;
};

// The platform's host statistics facility beneath SysInfo. Implementations keep no state.
class HostStats {
 public:
  virtual ~HostStats() = default;
  virtual kv::Result<std::vector<CPUInfoStat>> CPUEntries(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<int> LogicalCount(const kv::ContextPtr& ctx) = 0;
  // One record for all CPUs together ("cpu-total"), or one per CPU.
  virtual kv::Result<std::vector<CPUTimesStat>> CPUTimes(const kv::ContextPtr& ctx, bool perCPU) = 0;
  virtual kv::Result<HostInfoStat> HostInfo(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<std::string> Hostname() = 0;
  virtual kv::Result<std::vector<InterfaceAddr>> InterfaceAddrs() = 0;
  virtual kv::Result<VirtualMemoryStat> Memory(const kv::ContextPtr& ctx) = 0;
  virtual LocalTime Now() = 0;
  // The platform's own virtualisation detection, before the case conversion of SysInfo.
  virtual kv::Result<VirtInfo> Virtualization(const kv::ContextPtr& ctx, CommandRunner& runner) = 0;
};

// The platform facility of this build.
std::unique_ptr<HostStats> NewPlatformHostStats();

// realSystemInfo over the given facility and process runner. It records the CPU times at
// construction as the first reference of CPUPercent.
std::unique_ptr<SysInfo> NewSysInfo(std::unique_ptr<HostStats> stats,
                                    std::shared_ptr<CommandRunner> runner);
// The same over this platform's facility and runner.
std::unique_ptr<SysInfo> NewSysInfo();

// The id of this machine that stays the same across restarts (the Windows MachineGuid, the
// Linux machine-id).
kv::Result<std::string> SystemID();

// The short name of the processor architecture this binary was built for ("amd64").
std::string BuildArchName();

// Busy and IO-wait percentages between an earlier record t1 and a later t2, within 0..100.
double BusyPercent(const CPUTimesStat& t1, const CPUTimesStat& t2);
double IOWaitPercent(const CPUTimesStat& t1, const CPUTimesStat& t2);

}  // namespace kivet::system
