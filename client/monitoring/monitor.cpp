/*
 * Runs the periodic measuring: each pass of a loop gathers the host's figures into a Measurement,
 * renders it as JSON text and hands that text to a separate task, which sends it on the connection
 * set by then. Start makes a cancellable token for its loop and Stop cancels it; the loop looks at
 * the token around a collection and in the wait between passes. Two locks split the state:
 * collectMu_ lets one loop at a time use the collectors, while mu_ covers the connection, the last
 * measurement and the tokens.
 */
#include "client/monitoring/monitor.h"

#include <cstdlib>

#include "lib/base/format.h"
#include "lib/ssh/limits.h"

namespace kivet {

namespace {

// KIVET_TEST_MONITORING_INTERVAL (a duration text; test-only) replaces the interval, below
// the 60-second floor of the configuration.
kv::Duration monitoringInterval(kv::Duration configured) {
  const char* v = std::getenv("KIVET_TEST_MONITORING_INTERVAL");
  if (v && *v) {
    // A text that does not parse, or a zero or negative duration, falls through to the configured
    // interval.
    if (auto d = kv::ParseDuration(v); d.ok() && d.value() > kv::Duration::zero()) return d.value();
  }
  // Validation raises the interval to a minute; a record that skipped it must not spin.
  return configured > kv::Duration::zero() ? configured : std::chrono::minutes(1);
}

// The key is written even without a value, as null, so a card with no figures differs from an idle
// one, which gives 0 for both directions.
Json netJSON(const std::optional<monitoring::NetBytes>& b) {
  if (!b) return nullptr;
  Json o = Json::object();
  o["in"] = b->In;
  o["out"] = b->Out;
  return o;
}

}  // namespace

std::string MeasurementJSON(const Measurement& m) {
  Json o = Json::object();
  o["client_id"] = m.ClientID;
  o["timestamp"] = kv::FormatRFC3339Nano(kv::ToUTC(m.Timestamp));
  o["cpu_usage_percent"] = monitoring::FloatJson(m.CPUUsagePercent);
  o["memory_usage_percent"] = monitoring::FloatJson(m.MemoryUsagePercent);
  o["io_usage_percent"] = monitoring::FloatJson(m.IoUsagePercent);
  // Processes and mount points are JSON texts already and go in as strings, so the receiver parses
  // them a second time. They are empty strings when their collection failed.
  o["processes"] = m.Processes;
  o["mountpoints"] = m.Mountpoints;
  o["net_lan"] = netJSON(m.NetLan);
  o["net_wan"] = netJSON(m.NetWan);
  return MarshalJSON(o);
}

// interval_ is computed from the member config_, not from the parameter, which has been moved from
// by then. This works because the class declares config_ ahead of interval_.
Monitor::Monitor(Logger logger, std::shared_ptr<system::SysInfo> sysInfo, MonitoringConfig config,
                 MonitorSources sources)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      interval_(monitoringInterval(config_.Interval)),
      systemInfo_(std::move(sysInfo)),
      tasks_(logger_) {
  monitoring::FileSystemWatcherConfig fs;
  fs.TypeInclude = config_.FSTypeInclude.value_or(std::vector<std::string>{});
  fs.PathExclude = config_.FSPathExclude.value_or(std::vector<std::string>{});
  fs.PathExcludeRecurse = config_.FSPathExcludeRecurse;
  fs.Metrics = {"free_b", "total_b"};
  fs.IdentifyMountpointsByDevice = config_.FSIdentifyMountpointsByDevice;
  if (!sources.volumes) sources.volumes = monitoring::NewPlatformVolumeSource();
  fileSystemWatcher_ = std::make_unique<monitoring::FileSystemWatcher>(logger_, std::move(fs), std::move(sources.volumes));

  if (!sources.processes) sources.processes = monitoring::NewPlatformProcessSource(config_.PMKerneltasksEnabled);
  processHandler_ = std::make_unique<monitoring::ProcessHandler>(config_, logger_, std::move(sources.processes));

  std::unique_ptr<monitoring::NetWatcher> watcher;
  // Without a LAN or WAN card no watcher is made. The handler then gets null and reports neither
  // rate.
  if (config_.LanCard || config_.WanCard) {
    if (!sources.net) sources.net = monitoring::NewPlatformNetSource();
    watcher = std::make_unique<monitoring::NetWatcher>(monitoring::MonitorNetWatcherConfig(), logger_,
                                                       std::move(sources.net));
  }
  netHandler_ = std::make_unique<monitoring::NetHandler>(config_, std::move(watcher));
}

Monitor::~Monitor() {
  {
    // Every loop's token is cancelled, not just the newest one in stopFn_. The lock must be
    // released before the wait, because loops and sends take mu_ themselves and could never finish
    // while it is held here.
    std::unique_lock lk(mu_);
    for (auto& c : loops_) c->cancel();
  }
  tasks_.Wait();
}

void Monitor::Start(const kv::ContextPtr& ctx) {
  if (!config_.Enabled) return;
  auto loop = kv::Context::WithCancel(ctx);
  {
    std::unique_lock lk(mu_);
    // Tokens of ended loops are dropped here, so repeated starts do not make the list grow.
    std::erase_if(loops_, [](const kv::ContextPtr& c) { return c->done(); });
    loops_.push_back(loop);
    stopFn_ = loop;
  }
  tasks_.Go([this, loop] { refreshLoop(loop); });
  logger_.Debugf("Monitoring started");
}

void Monitor::Stop() {
  // The token is copied under the lock and cancelled after it is released. Stop does not wait for
  // the loop, so a collection may still be under way when it returns.
  kv::ContextPtr stop;
  {
    std::unique_lock lk(mu_);
    conn_.reset();
    stop = stopFn_;
  }
  if (stop) {
    stop->cancel();
    logger_.Debugf("Monitoring stopped");
  }
}

void Monitor::SetConn(std::shared_ptr<kv::ssh::Connection> conn) {
  logger_.Debugf("SSH Connection for monitoring set.");
  std::unique_lock lk(mu_);
  conn_ = std::move(conn);
}

std::shared_ptr<kv::ssh::Connection> Monitor::Conn() const {
  std::shared_lock lk(mu_);
  return conn_;
}

bool Monitor::Running() const {
  std::shared_lock lk(mu_);
  // Stop leaves stopFn_ in place, so the token's own state decides: this turns false on
  // cancellation, even if the loop has yet to return.
  return stopFn_ && !stopFn_->done();
}

std::optional<Measurement> Monitor::Latest() const {
  std::shared_lock lk(mu_);
  return measurement_;
}

void Monitor::refreshLoop(const kv::ContextPtr& ctx) {
  for (;;) {
    // With an interval of 60 s and a collection that takes 5 s, passes begin 65 s apart.
    refreshMeasurement(ctx);
    // Counted from the end of the collection.
    if (ctx->waitFor(interval_)) break;
  }
  logger_.Errorf("Monitoring ended by context.Done");
}

void Monitor::refreshMeasurement(const kv::ContextPtr& ctx) {
  Measurement m;
  {
    std::lock_guard collect(collectMu_);
    // After a Stop and a new Start, the old loop may still be collecting while the new one waits
    // for the lock. A loop cancelled during that wait leaves without touching the collectors.
    if (ctx->done()) return;
    m = createMeasurement(ctx);
  }
  // Stopped while collecting: the connection it was for has ended.
  if (ctx->done()) return;
  // The send task carries its own measurement: a task that starts late must not send a newer one
  // twice and lose this one.
  auto text = std::make_shared<const std::string>(MeasurementJSON(m));
  {
    std::unique_lock lk(mu_);
    measurement_ = std::move(m);
  }
  tasks_.Go([this, text] { sendMeasurement(*text); });
}

Measurement Monitor::createMeasurement(const kv::ContextPtr& ctx) {
  Measurement m;
  m.Timestamp = std::chrono::system_clock::now();
  std::optional<system::VirtualMemoryStat> memory;
  // Each statistic fails on its own: it is logged, its field keeps the default, and the rest are
  // still collected.
  if (!systemInfo_) {
    logger_.Debugf("Cannot measure cpu_usage_percent:%s", "no host information provider");
  } else {
    if (auto v = systemInfo_->CPUPercent(ctx); v.ok()) m.CPUUsagePercent = v.value();
    else logger_.Debugf("Cannot measure cpu_usage_percent:%s", v.error());
    if (auto v = systemInfo_->MemoryStats(ctx); v.ok()) {
      memory = v.value();
      m.MemoryUsagePercent = memory->UsedPercent;
    } else {
      logger_.Debugf("Cannot measure memory_usage_percent:%s", v.error());
    }
    if (auto v = systemInfo_->CPUPercentIOWait(ctx); v.ok()) m.IoUsagePercent = v.value();
    else logger_.Debugf("Cannot measure io_usage_percent:%s", v.error());
  }
  // Room for the processes in one SSH message, beside the other fields (mount points above all).
  constexpr size_t kProcessBudget = kv::ssh::limits::kMaxPayload - 64 * 1024;
  // The memory figures let the handler work out each process's share. It gets null when they could
  // not be read and still lists the processes.
  if (auto p = processHandler_->GetProcessesJSON(memory ? &*memory : nullptr, kProcessBudget); p.ok()) {
    m.Processes = std::move(p.value());
  } else {
    logger_.Debugf("Cannot measure processes:%s", p.error());
  }
  auto [mounts, err] = fileSystemWatcher_->Results(ctx);
  if (err) {
    logger_.Debugf("Cannot measure mountpoints:%s", err);
  } else {
    m.Mountpoints = MarshalJSON(monitoring::ToJson(mounts));
  }
  if (auto n = netHandler_->GetNets(); n.ok()) {
    m.NetLan = n->lan;
    m.NetWan = n->wan;
  } else {
    logger_.Debugf("Cannot measure network bandwidth:%s", n.error());
  }
  return m;
}

void Monitor::sendMeasurement(const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  // The shared lock is held through the send, so the connection cannot be replaced or reset under
  // it; SetConn and Stop wait for it, while Conn and Latest can still read.
  std::shared_lock lk(mu_);
  if (!conn_) {
    logger_.Debugf("Cannot send measurement. SSH connection missing. m.conn = nil");
    return;
  }
  auto sent = conn_->sendRequest("save_measurement", false, kv::ssh::Bytes(text.begin(), text.end()));
  if (!sent) {
    logger_.Errorf("Could not send save_measurement: %v", sent.error());
    return;
  }
  logger_.Debugf("%d bytes of monitoring measurements sent within %s", text.size(),
                 std::chrono::duration_cast<kv::Duration>(std::chrono::steady_clock::now() - start));
}

}  // namespace kivet
