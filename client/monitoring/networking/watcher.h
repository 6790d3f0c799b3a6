// LAN and WAN byte rates: the counters of every interface at each measurement, turned into
// per-second rates against the previous sample, for the interfaces that are not excluded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/monitoring/helper/measurements.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"

namespace re2 {
class RE2;
}

namespace kivet::monitoring {

struct InterfaceStat {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;
  std::vector<std::string> Flags;  // "up", "broadcast", "loopback", "pointtopoint", "multicast"
};

struct IOCountersStat {
  std::string Name;
  uint64_t BytesSent = 0, BytesRecv = 0, PacketsSent = 0, PacketsRecv = 0;
  uint64_t Errin = 0, Errout = 0, Dropin = 0, Dropout = 0;
};

class NetSource {
 public:
  virtual ~NetSource() = default;
  virtual kv::Result<std::vector<InterfaceStat>> Interfaces() = 0;
  virtual kv::Result<std::vector<IOCountersStat>> IOCounters() = 0;
  // Receive link speed in bits per second.
  virtual kv::Result<uint64_t> LinkSpeed(const std::string& name) = 0;
};

std::unique_ptr<NetSource> NewPlatformNetSource();

struct NetWatcherConfig {
  std::vector<std::string> NetInterfaceExclude;
  std::vector<std::string> NetInterfaceExcludeRegex;
  bool NetInterfaceExcludeDisconnected = false;
  bool NetInterfaceExcludeLoopback = false;
  std::vector<std::string> NetMetrics;
  uint64_t NetInterfaceMaxSpeed = 0;  // bytes per second; 0: the link speed
};

// What the monitor sets: the five virtual-switch patterns, down and loopback interfaces out,
// the in and out rates, 1,000,000 bytes per second as full use.
NetWatcherConfig MonitorNetWatcherConfig();

class NetWatcher {
 public:
  NetWatcher(NetWatcherConfig config, Logger logger, std::unique_ptr<NetSource> source,
             SteadyNow now = RealSteadyNow());
  ~NetWatcher();

  std::pair<MeasurementsMap, kv::Error> Results();
  std::set<std::string> ExcludedInterfacesByName(const std::vector<InterfaceStat>& interfaces);
  const std::vector<std::shared_ptr<re2::RE2>>& InterfaceExcludeRegexCompiled();

 private:
  kv::Error counters(MeasurementsMap& out, const std::vector<InterfaceStat>& interfaces,
                     const std::set<std::string>& excluded);

  NetWatcherConfig config_;
  Logger logger_;
  std::unique_ptr<NetSource> source_;
  SteadyNow now_;
  std::optional<std::vector<IOCountersStat>> lastIOCounters_;
  std::chrono::steady_clock::time_point lastIOCountersAt_;
  std::vector<std::shared_ptr<re2::RE2>> netInterfaceExcludeRegexCompiled_;
  std::map<std::string, bool> constantlyExcludedInterfaceCache_;
};

struct NetBytes {
  uint64_t In = 0, Out = 0;
};

class NetHandler {
 public:
  // No watcher when neither card is configured.
  NetHandler(const MonitoringConfig& config, std::unique_ptr<NetWatcher> watcher);
  struct Nets {
    std::optional<NetBytes> lan, wan;
  };
  kv::Result<Nets> GetNets();

 private:
  std::optional<NetworkCard> lan_, wan_;
  std::unique_ptr<NetWatcher> watcher_;
};

// The interface lines of /proc/net/dev.
std::vector<IOCountersStat> ParseNetDev(std::string_view text);

}  // namespace kivet::monitoring
