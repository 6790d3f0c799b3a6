// The monitoring reporter. Its measuring loop comes with the monitoring issue; until then
// Start and Stop only track whether it would run, so the connection loop already calls it
// where it must.
#pragma once

#include <atomic>
#include <memory>

#include "client/reporter_conn.h"
#include "lib/sync/context.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"

namespace kivet {

class Monitor {
 public:
  Monitor(Logger logger, MonitoringConfig config) : logger_(std::move(logger)), config_(std::move(config)) {}

  void SetConn(std::shared_ptr<kv::ssh::Connection> conn) { conn_.Set(std::move(conn)); }
  std::shared_ptr<kv::ssh::Connection> Conn() const { return conn_.Get(); }
  // Starts the measuring loop of the current connection (put_capabilities).
  void Start(const kv::ContextPtr&) { running_ = true; }
  // Ends the loop and forgets the connection (the connection ended).
  void Stop() {
    running_ = false;
    conn_.Set(nullptr);
  }
  bool Running() const { return running_; }

 private:
  Logger logger_;
  MonitoringConfig config_;
  ReporterConn conn_;
  std::atomic<bool> running_{false};
};

}  // namespace kivet
