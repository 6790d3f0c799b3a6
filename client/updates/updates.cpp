/*
 * Keeps the host's update status current and reports it to the server. A loop thread queries the
 * chosen source, stores the result under statusMu_ and starts a short-lived send task, so a slow
 * connection does not run on the loop's own stack. A send that meets no connection leaves unsent_
 * set, and the next SetConn starts it again.
 */
#include "client/updates/updates.h"

#include <exception>

#include "lib/base/format.h"

namespace kivet {

Updates::Updates(kv::Duration interval, Logger logger, std::vector<std::shared_ptr<PackageManager>> sources)
    : interval_(interval), logger_(std::move(logger)), sources_(std::move(sources)) {}

Updates::~Updates() {
  // Cancelling comes first: the loop may be waiting out a whole interval, and the join would wait
  // with it.
  if (loopCtx_) loopCtx_->cancel();
  if (thread_.joinable()) thread_.join();
}

void Updates::Start(const kv::ContextPtr& ctx) {
  if (interval_ <= kv::Duration::zero() || thread_.joinable()) return;
  loopCtx_ = kv::Context::WithCancel(ctx);
  thread_ = std::jthread([this, c = loopCtx_] {
    // An exception that left the thread function would terminate the process.
    try {
      refreshLoop(c);
    } catch (const std::exception& e) {
      logger_.Errorf("OS updates refreshLoop failed: %s", e.what());
    }
    std::lock_guard lk(senderMu_);
    if (sender_.joinable()) sender_.join();
  });
}

void Updates::SetConn(std::shared_ptr<kv::ssh::Connection> conn) {
  // The connection is set before unsent_ is read. In the other order a send task could miss the
  // connection and set unsent_ just after the check, and the status would wait for the next
  // refresh.
  conn_.Set(std::move(conn));
  std::lock_guard lk(senderMu_);
  if (unsent_) startSend();
}

std::optional<UpdatesStatus> Updates::Status() const {
  std::shared_lock lk(statusMu_);
  return status_;
}

void Updates::refreshLoop(const kv::ContextPtr& ctx) {
  for (;;) {
    // Refreshes before the first wait, so a status exists soon after Start.
    refreshStatus(ctx);
    // A new timer each round: a refresh request also restarts the interval.
    (void)refresh_.recvFor(interval_, ctx);
    if (ctx->done()) break;
  }
  logger_.Debugf("OS updates refreshLoop finished");
}

void Updates::refreshStatus(const kv::ContextPtr& ctx) {
  // The choice is kept once made. While no source is available, they are all asked again on each
  // round.
  if (!pkgMgr_) {
    for (const auto& s : sources_) {
      if (s->IsAvailable(ctx)) {
        pkgMgr_ = s;
        break;
      }
    }
  }
  UpdatesStatus status;
  if (pkgMgr_) {
    logger_.Infof("Using %v for updates", pkgMgr_->TypeName());
    auto got = pkgMgr_->GetUpdatesStatus(ctx, logger_);
    if (got) {
      status = std::move(got.value());
    } else {
      status.Error = got.error().text();
    }
  } else {
    status.Error = "no supported package manager found";
  }
  status.Refreshed = std::chrono::system_clock::now();
  if (!status.Error.empty()) {
    logger_.Infof("Refreshing OS patch level (pending updates) failed: %v", status.Error);
  } else {
    logger_.Infof("OS patch level (pending updates) refreshed, %v updates available (%v security)",
                  status.UpdatesAvailable, status.SecurityUpdatesAvailable);
  }
  {
    // Locked only for the move, so Status() is not held up by a query that takes minutes.
    std::unique_lock lk(statusMu_);
    status_ = std::move(status);
  }
  std::lock_guard lk(senderMu_);
  startSend();
}

// The caller must hold senderMu_. The old task is joined before unsent_ is cleared, since it may
// still set the flag as it ends; the new task sends the latest status anyway.
void Updates::startSend() {
  if (sender_.joinable()) sender_.join();
  unsent_ = false;
  sender_ = std::jthread([this] {
    try {
      sendUpdates();
    } catch (const std::exception& e) {
      logger_.Errorf("Could not sent updates status: %v", e.what());
    }
  });
}

void Updates::sendUpdates() {
  std::shared_lock lk(statusMu_);
  if (!status_) return;
  // Under conn_'s lock either way, so a SetConn that follows sees unsent_.
  conn_.Use([&](kv::ssh::Connection& conn) {
    std::string json = MarshalJSON(ToJSON(*status_));
    auto sent = conn.sendRequest("updates_status", false, kv::ssh::Bytes(json.begin(), json.end()));
    if (!sent) logger_.Errorf("Could not sent updates status: %v", sent.error());
  }, [this] { unsent_ = true; });
}

}  // namespace kivet
