// Requests from outside the process to stop it or to report statistics, turned into context
// cancellation and callbacks.
#pragma once

#include <functional>
#include <memory>

#include "lib/sync/context.h"

namespace kivet {

// While it lives, a request to stop cancels the context: SIGINT, SIGTERM and SIGHUP on POSIX;
// Ctrl+C, Ctrl+Break, closing the console, log-off and shut-down on Windows. Several may live
// at once; each cancels its own context. The previous handling comes back when the last ends.
class SignalCancel {
 public:
  explicit SignalCancel(kv::ContextPtr ctx);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  uint64_t id_;
};

// Calls fn for each SIGUSR2 the process receives, on the signal thread of this unit, never
// inside the signal handler; fn should return soon. Windows has no such signal: fn never runs.
class UserSignal2Watch {
 public:
  explicit UserSignal2Watch(std::function<void()> fn);
  ~UserSignal2Watch();
  UserSignal2Watch(const UserSignal2Watch&) = delete;
  UserSignal2Watch& operator=(const UserSignal2Watch&) = delete;

 private:
  uint64_t id_;
};

}  // namespace kivet
