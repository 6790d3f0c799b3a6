// One monitoring measurement of this host as the agent takes it (CPU, memory, IO wait, every
// process with its command line, the mount points, a LAN card's rates): CPU time and wall time
// per measurement, and the peak memory the measurements added.
//   monitoring_bench [measurements, default 20] [process limit, default every process] [LAN card, default lo]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/monitoring/monitor.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long maxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  uint64_t limit = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  std::string card = argc > 3 ? argv[3] : "lo";
  kivet::MonitoringConfig c;
  c.Enabled = true;
  c.Interval = std::chrono::minutes(1);
  c.FSTypeInclude = std::vector<std::string>{"ext3", "ext4", "xfs", "jfs", "ntfs", "btrfs", "hfs", "apfs", "exfat", "smbfs", "nfs"};
  c.FSIdentifyMountpointsByDevice = true;
  c.PMEnabled = true;
  c.PMKerneltasksEnabled = true;
  c.PMMaxNumberProcesses = limit;
  c.LanCard = kivet::NetworkCard{card, 1000};
  kivet::Monitor monitor(kivet::Logger(), std::shared_ptr<kivet::system::SysInfo>(kivet::system::NewSysInfo()), c);
  auto ctx = kv::Context::Background();
  long rss0 = maxRSSKiB();
  size_t processes = 0, bytes = 0;
  {
    auto m = monitor.createMeasurement(ctx);  // the caches' first fill
    bytes = kivet::MeasurementJSON(m).size();
  }
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto m = monitor.createMeasurement(ctx);
    processes = 0;
    for (size_t at = m.Processes.find("\"pid\":"); at != std::string::npos; at = m.Processes.find("\"pid\":", at + 1)) ++processes;
    bytes = kivet::MeasurementJSON(m).size();
  }
  double cpu = (cpuSeconds() - cpu0) / n * 1000;
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count() / n;
  std::printf("measurement (limit %llu): %.2f ms CPU, %.2f ms wall, %zu processes, %zu bytes of payload, peak RSS +%ld KiB (%ld KiB)\n",
              static_cast<unsigned long long>(limit), cpu, wall, processes, bytes, maxRSSKiB() - rss0, maxRSSKiB());
  return 0;
}
