// The update-status reporter: one loop for the run refreshes the status at start, every
// interval and on refresh_updates_status, and sends it as "updates_status" on the connection of
// that moment.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "client/reporter_conn.h"
#include "client/updates/package_manager.h"
#include "lib/base/duration.h"
#include "lib/sync/chan.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet {

class Updates {
 public:
  Updates(kv::Duration interval, Logger logger,
          std::vector<std::shared_ptr<PackageManager>> sources = PackageManagers());
  // Ends the loop and the send tasks, and joins them.
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Starts the refresh loop for the run (not when the interval is 0 or less); it ends when ctx
  // ends.
  void Start(const kv::ContextPtr& ctx);
  // Offers one refresh without waiting: taken only while the loop waits, dropped while a query
  // runs.
  void Refresh() { (void)refresh_.trySend(true); }
  // Also sends the latest status when it found no connection when it was refreshed (the one
  // of the start is ready before the first registration), so it is not held back a whole
  // interval.
  void SetConn(std::shared_ptr<kv::ssh::Connection> conn);
  std::shared_ptr<kv::ssh::Connection> Conn() const { return conn_.Get(); }
  void Stop() { conn_.Set(nullptr); }
  std::optional<UpdatesStatus> Status() const;

 private:
  void refreshLoop(const kv::ContextPtr& ctx);
  void refreshStatus(const kv::ContextPtr& ctx);
  void sendUpdates();
  void startSend();

  const kv::Duration interval_;
  Logger logger_;
  const std::vector<std::shared_ptr<PackageManager>> sources_;
  std::shared_ptr<PackageManager> pkgMgr_;  // chosen on first use; loop thread only
  // conn_ holds its own lock; statusMu_ guards status_.
  ReporterConn conn_;
  mutable std::shared_mutex statusMu_;
  std::optional<UpdatesStatus> status_;
  kv::Chan<bool> refresh_{0};
  kv::ContextPtr loopCtx_;
  std::jthread thread_;  // started once by Start; joined by the destructor
  // senderMu_ guards sender_: the latest send task; a new one joins it first. unsent_: the
  // latest status met no connection; set by the send task under conn_'s lock.
  std::mutex senderMu_;
  std::jthread sender_;
  std::atomic<bool> unsent_{false};
};

}  // namespace kivet
