#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "share/stats.h"

namespace kivet {

// Linux keeps both figures in /proc/self/status; elsewhere they stay at their defaults.
ProcessStats CurrentProcessStats() {
  ProcessStats s;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long v = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &v) == 1) s.memoryInUse = v * 1024;
    else if (std::sscanf(line.c_str(), "Threads: %llu", &v) == 1 && v > 0) s.tasks = static_cast<int64_t>(v);
  }
  return s;
}

}  // namespace kivet
