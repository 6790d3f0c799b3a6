/*
 * Sends a keep-alive datagram and then rewrites the JSON state file for each event of an enabled
 * watchdog. New and Ping share update for this: New returns its failure, while Ping logs it.
 */
#include "client/watchdog.h"

#include <chrono>
#include <cstdlib>

#include "lib/base/u8path.h"
#include "share/json.h"
#include "share/write_file.h"

namespace kivet {

kv::Result<std::shared_ptr<Watchdog>> Watchdog::New(bool enabled, const std::string& dataDir, const Logger& logger) {
  if (!enabled) {
    logger.Debugf("Watchdog integration disabled");
    return std::shared_ptr<Watchdog>(new Watchdog(false, "", logger));
  }
  const char* env = std::getenv("NOTIFY_SOCKET");
  // getenv gives null for an unset variable; unset and empty both mean running without a socket.
  std::string socketPath = env ? env : "";
  std::string stateFile = kv::PathToUTF8(kv::PathFromUTF8(dataDir) / "state.json");
  std::shared_ptr<Watchdog> w(new Watchdog(true, stateFile, logger));
  logger.Debugf("Will create a watchdog state file in %s", stateFile);
  if (!socketPath.empty()) {
    auto sock = DialNotifySocket(socketPath);
    if (!sock) return sock.error();
    w->socket_ = std::move(sock.value());
    logger.Debugf("Using NOTIFY_SOCKET %s for systemd watchdog integration", socketPath);
  } else {
    logger.Debugf("Not using NOTIFY_SOCKET. Either not running in systemd context or systemd watchdog disabled.");
  }
  // Writing at once makes an unusable data directory fail here instead of at the first event.
  if (auto e = w->update("initialized", "")) return e;
  return w;
}

void Watchdog::Ping(const std::string& state, const std::string& message) {
  if (!enabled_) return;
  if (auto e = update(state, message)) logger_.Errorf("%s", e.text());
}

kv::Error Watchdog::Close() {
  std::lock_guard lk(socketMu_);
  if (!socket_) return {};
  auto e = socket_->Close();
  // Dropping the socket makes a second Close succeed and later updates skip the datagram.
  socket_.reset();
  return e;
}

std::string Watchdog::StateJSON(kv::SystemTime t, const std::string& state, const std::string& message) {
  Json j = Json::object();
  j["last_update"] = kv::FormatRFC3339Nano(t);
  // Whole seconds: the cast drops the fraction, so 1700000000.25 gives 1700000000.
  j["last_update_ts"] = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  j["last_state"] = state;
  j["last_message"] = message;
  return MarshalJSON(j, 2);
}

kv::Error Watchdog::update(const std::string& state, const std::string& message) {
  {
    std::lock_guard lk(socketMu_);
    if (socket_) {
      // A failed send is only logged, so the state file still records the event. The lock ends
      // with this block, before the disk write.
      if (auto e = socket_->Send("WATCHDOG=1")) logger_.Errorf("failed to send sd_notify to socket: %s", e.text());
    }
  }
  // The time is taken under the lock, so the file that stays is the latest event's.
  std::lock_guard lk(fileMu_);
  std::string text = StateJSON(std::chrono::system_clock::now(), state, message);
  if (auto e = WriteFileAtomic(stateFile_, text, 0644)) {
    return kv::Errorf("failed to write watchdog state file %s: %s", stateFile_, e.text());
  }
  return {};
}

}  // namespace kivet
