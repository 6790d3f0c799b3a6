// The process list of each measurement: parent, name, command line, state, CPU share since the
// previous measurement and memory, highest process id first, cut to the configured number.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/monitoring/helper/measurements.h"
#include "client/system/sysinfo.h"
#include "lib/base/error.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"

namespace kivet::monitoring {

// One process as the platform lists it.
struct ProcSample {
  uint64_t PID = 0, ParentPID = 0;
  std::string Name;
  int64_t CPUTime = 0;  // kernel plus user time, 100 ns units
  uint64_t RSS = 0, VMS = 0, WorkingSet = 0;
  bool Suspended = false;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // Every process of the host (the platform may leave out kernel threads).
  virtual kv::Result<std::vector<ProcSample>> Snapshot() = 0;
  virtual kv::Result<std::string> CommandLine(const ProcSample& p) = 0;
  // Process id to its top-level window; none where the platform has no windows.
  virtual kv::Result<std::map<uint64_t, uint64_t>> Windows() = 0;
  virtual kv::Result<bool> IsHung(uint64_t window) = 0;
  virtual int LogicalProcessors() = 0;
};

// This platform's processes; kernelTasks false leaves out kernel threads where there are any.
std::unique_ptr<ProcessSource> NewPlatformProcessSource(bool kernelTasks);

struct ProcStat {
  int64_t PID = 0;
  int64_t ParentPID = 0;
  int64_t ProcessGID = -1;  // never written
  std::string Name;
  std::string Cmdline;
  std::string State;
  std::string Container;  // never filled
  float CPUAverageUsagePercent = 0;
  uint64_t RSS = 0;
  uint64_t VMS = 0;
  float MemoryUsagePercent = 0;
};

// The JSON array of the "processes" field.
std::string ProcStatsJSON(const std::vector<ProcStat>& list);

struct ProcessCache {
  std::map<uint64_t, int64_t> monitoredProcessCache;  // pid: CPU time of the previous query
  std::optional<std::chrono::steady_clock::time_point> lastProcessQueryTime;
};

class ProcessHandler {
 public:
  ProcessHandler(MonitoringConfig config, Logger logger, std::unique_ptr<ProcessSource> source,
                 SteadyNow now = RealSteadyNow());

  // The memory record of this measurement gives the total physical memory; none leaves every
  // memory share 0. The list is cut further (from its end) until its text, escaped as a JSON
  // string inside the measurement, takes at most budget bytes: a measurement larger than one SSH
  // message would not be sent at all.
  kv::Result<std::string> GetProcessesJSON(const system::VirtualMemoryStat* memory,
                                           size_t budget = SIZE_MAX);

 private:
  kv::Result<std::vector<ProcStat>> processes(uint64_t totalMemory);

  MonitoringConfig config_;
  Logger logger_;
  std::unique_ptr<ProcessSource> source_;
  ProcessCache cache_;
  SteadyNow now_;
};

}  // namespace kivet::monitoring

namespace kivet::monitoring {

// One /proc/<pid>/stat line: name, state letter, parent, CPU ticks, sizes and the kernel-thread
// flag. False when the line is not one.
struct PidStat {
  std::string comm;
  char state = 0;
  uint64_t ppid = 0, flags = 0, utime = 0, stime = 0, vsize = 0, rssPages = 0;
};
bool ParsePidStat(std::string_view line, PidStat& out);

}  // namespace kivet::monitoring
