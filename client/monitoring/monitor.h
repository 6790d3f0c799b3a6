// The monitoring reporter: a measurement of the host at every interval (CPU, memory, IO wait,
// processes, mount points, LAN and WAN rates), sent as "save_measurement" on the connection of
// that moment. Its collectors live as long as the agent, so their caches carry over from one
// connection to the next.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/monitoring/fs/watcher.h"
#include "client/monitoring/networking/watcher.h"
#include "client/monitoring/processes/handler.h"
#include "client/system/sysinfo.h"
#include "lib/base/timefmt.h"
#include "lib/ssh/ssh.h"
#include "lib/sync/context.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"
#include "share/task_group.h"

namespace kivet {

struct Measurement {
  std::string ClientID;  // never filled
  kv::SystemTime Timestamp;
  double CPUUsagePercent = 0;
  double MemoryUsagePercent = 0;
  double IoUsagePercent = 0;
  std::string Processes;    // JSON array text
  std::string Mountpoints;  // JSON object text
  std::optional<monitoring::NetBytes> NetLan, NetWan;
};

// The payload of "save_measurement": one line, keys in their fixed order, the time in UTC.
std::string MeasurementJSON(const Measurement& m);

// The platform pieces a monitor measures with; tests hand in doubles.
struct MonitorSources {
  std::unique_ptr<monitoring::VolumeSource> volumes;
  std::unique_ptr<monitoring::ProcessSource> processes;
  std::unique_ptr<monitoring::NetSource> net;
};

class Monitor {
 public:
  // sysInfo may be none: the three percentages then stay 0. Sources left empty are this
  // platform's.
  Monitor(Logger logger, std::shared_ptr<system::SysInfo> sysInfo, MonitoringConfig config,
          MonitorSources sources = {});
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the refresh loop (nothing when monitoring is disabled): the first measurement at
  // once, the next one an interval after each collection ended.
  void Start(const kv::ContextPtr& ctx);
  // Forgets the connection and ends the loop.
  void Stop();
  void SetConn(std::shared_ptr<kv::ssh::Connection> conn);
  std::shared_ptr<kv::ssh::Connection> Conn() const;
  bool Running() const;
  // The latest measurement taken, none before the first.
  std::optional<Measurement> Latest() const;

  // One measurement with the collectors (exposed for tests; the loop calls it).
  Measurement createMeasurement(const kv::ContextPtr& ctx);

 private:
  void refreshLoop(const kv::ContextPtr& ctx);
  void refreshMeasurement(const kv::ContextPtr& ctx);
  void sendMeasurement(const std::string& text);

  Logger logger_;
  MonitoringConfig config_;
  kv::Duration interval_;
  std::shared_ptr<system::SysInfo> systemInfo_;

  // mu_ guards conn_, measurement_ and the loop tokens; it is held only for moments and for a
  // send, never while collecting, so a volume query that hangs never holds up the connection
  // task's SetConn and Stop.
  mutable std::shared_mutex mu_;
  std::shared_ptr<kv::ssh::Connection> conn_;
  std::optional<Measurement> measurement_;
  kv::ContextPtr stopFn_;                // the running loop's token
  std::vector<kv::ContextPtr> loops_;    // every loop's token, cancelled at destruction

  // The collectors' state belongs to whichever loop is collecting.
  std::mutex collectMu_;
  std::unique_ptr<monitoring::FileSystemWatcher> fileSystemWatcher_;
  std::unique_ptr<monitoring::ProcessHandler> processHandler_;
  std::unique_ptr<monitoring::NetHandler> netHandler_;

  TaskGroup tasks_;  // the loops and the sends
};

}  // namespace kivet
