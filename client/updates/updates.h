// The update-status reporter. Gathering the pending updates comes with its own issue; until
// then the loop only waits for refresh signals and the end of the run, so refresh_updates_status
// and the connection hand-over already behave as they will.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "client/reporter_conn.h"
#include "lib/base/duration.h"
#include "lib/sync/chan.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet {

class Updates {
 public:
  Updates(kv::Duration interval, Logger logger) : interval_(interval), logger_(std::move(logger)) {}
  ~Updates() {
    if (thread_.joinable()) {
      refresh_.close();
      thread_.join();
    }
  }

  // Starts the reporter's loop for the run; it ends when ctx ends.
  void Start(const kv::ContextPtr& ctx) {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this, ctx] {
      while (refresh_.recv(ctx)) refreshes_++;
    });
  }
  void SetConn(std::shared_ptr<kv::ssh::Connection> conn) { conn_.Set(std::move(conn)); }
  std::shared_ptr<kv::ssh::Connection> Conn() const { return conn_.Get(); }
  void Stop() { conn_.Set(nullptr); }
  // Unbuffered: a signal is taken only while the loop is idle and waiting.
  kv::Chan<bool>& Refresh() { return refresh_; }
  uint64_t Refreshes() const { return refreshes_; }

 private:
  const kv::Duration interval_;
  Logger logger_;
  ReporterConn conn_;
  kv::Chan<bool> refresh_{0};
  std::atomic<uint64_t> refreshes_{0};
  std::jthread thread_;  // started once by Start; joined by the destructor
};

}  // namespace kivet
