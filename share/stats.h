// Process statistics: the memory summary of the keep-alive and the statistics task that
// answers SIGUSR2 with one line on the process's standard logger.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "lib/base/duration.h"
#include "lib/sync/context.h"

namespace kivet {

struct ProcessStats {
  int64_t tasks = 1;         // running threads, at least 1
  uint64_t memoryInUse = 0;  // resident bytes; 0 when unknown
};

// Platform part (stats_posix.cpp, stats_windows.cpp).
ProcessStats CurrentProcessStats();

// "memory in use: 9.1MB, tasks: 6"
std::string MemorySummary();
// "tasks: 6, memory in use: 9.1MB"
std::string StatsLine(const ProcessStats& s);

// After a pause, writes StatsLine for every SIGUSR2 until it is destroyed. On platforms
// without that signal it only waits.
class StatsTask {
 public:
  explicit StatsTask(kv::Duration pause = std::chrono::seconds(1));
  ~StatsTask();
  StatsTask(const StatsTask&) = delete;
  StatsTask& operator=(const StatsTask&) = delete;

 private:
  kv::ContextPtr stop_;
  std::jthread thread_;
};

}  // namespace kivet
