// The connection reference each reporter keeps: set after a registration, cleared when the
// connection ends. Sends go to whatever connection is current at that moment.
#pragma once

#include <memory>
#include <shared_mutex>

#include "lib/ssh/ssh.h"

namespace kivet {

class ReporterConn {
 public:
  void Set(std::shared_ptr<kv::ssh::Connection> conn) {
    std::unique_lock lk(mu_);
    conn_ = std::move(conn);
  }
  std::shared_ptr<kv::ssh::Connection> Get() const {
    std::shared_lock lk(mu_);
    return conn_;
  }
  // Runs send with the current connection (when there is one) under the read lock, so the
  // connection is not taken away half-way through a message.
  // none runs instead, under the same lock, when there is no connection.
  template <class F, class G>
  void Use(F&& send, G&& none) const {
    std::shared_lock lk(mu_);
    if (conn_) {
      send(*conn_);
    } else {
      none();
    }
  }
  template <class F>
  void Use(F&& send) const {
    Use(std::forward<F>(send), [] {});
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<kv::ssh::Connection> conn_;  // guarded by mu_
};

}  // namespace kivet
