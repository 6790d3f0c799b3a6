// A TCP relay on 127.0.0.1 for fault tests: it forwards each accepted connection to a target port on 127.0.0.1 and
// can turn the connections it carries into half-open paths.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/base/error.h"

namespace kv::testing {

// freeze() stops the connections open at that moment: their bytes are no longer moved in either direction and
// neither end is closed, as when a network silently drops a peer's packets. Connections accepted later are forwarded
// as usual. One thread, owned by the object and joined by its destructor, moves the bytes over non-blocking sockets;
// the destructor closes every socket, the frozen ones included.
class Relay {
 public:
  static Result<std::unique_ptr<Relay>> Start(uint16_t targetPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }
  // True once the relay thread has stopped moving the bytes of every connection open now (false: it did not confirm
  // within a few seconds).
  [[nodiscard]] bool freeze();
  // Connections accepted and forwarded so far.
  int accepted() const { return accepted_.load(); }

 private:
  Relay(int listenFd, int wakeRead, int wakeWrite, uint16_t port, uint16_t target);
  void run(std::stop_token stop);
  void wake();

  const int listenFd_, wakeRead_, wakeWrite_;
  const uint16_t port_, target_;
  std::atomic<int> accepted_{0};

  std::mutex mu_;  // guards freezeWanted_ and freezeDone_
  std::condition_variable frozen_;
  uint64_t freezeWanted_ = 0;  // freeze() calls so far
  uint64_t freezeDone_ = 0;    // the calls the relay thread has applied

  std::jthread thread_;  // last: started after the fields above exist, joined before they go
};

}  // namespace kv::testing
