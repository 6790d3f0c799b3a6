// Liveness trace for an outside supervisor: a JSON state file in the data directory rewritten
// on every connection event, and the "WATCHDOG=1" datagram on the socket that NOTIFY_SOCKET
// names. A disabled watchdog is an object too, whose operations do nothing, so callers never
// test for it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "client/notify_socket.h"
#include "lib/base/error.h"
#include "lib/base/timefmt.h"
#include "share/logger/logger.h"

namespace kivet {

class Watchdog {
 public:
  // Disabled: a no-op watchdog. Enabled: connects NOTIFY_SOCKET when set and records
  // "initialized"; a connect or write failure is the error.
  static kv::Result<std::shared_ptr<Watchdog>> New(bool enabled, const std::string& dataDir, const Logger& logger);

  // Records an event; failures are logged, not returned. Safe from any thread.
  void Ping(const std::string& state, const std::string& message);
  // Closes the notification socket, if any.
  kv::Error Close();

  bool enabled() const { return enabled_; }
  const std::string& stateFile() const { return stateFile_; }

  // The state file's text for an update at t.
  static std::string StateJSON(kv::SystemTime t, const std::string& state, const std::string& message);

 private:
  Watchdog(bool enabled, std::string stateFile, Logger logger)
      : enabled_(enabled), stateFile_(std::move(stateFile)), logger_(std::move(logger)) {}
  kv::Error update(const std::string& state, const std::string& message);

  const bool enabled_;
  const std::string stateFile_;
  const Logger logger_;
  // Guards socket_. Never held together with fileMu_.
  std::mutex socketMu_;
  std::unique_ptr<NotifySocket> socket_;
  // Orders the state-file writes, so that the last event's file is the one left; kept apart
  // from socketMu_ so that a slow disk flush holds up neither a keep-alive datagram nor Close.
  std::mutex fileMu_;
};

}  // namespace kivet
