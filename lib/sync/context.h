// Cancellation tokens: cancel, done, error text, children, deadlines, and waits that end
// early on cancel. Every blocking wait in the agent is a wait on a Context or a Chan.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/base/error.h"

namespace kv {

class Context;
namespace detail {
class DeadlineTimer;
}
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root that is never cancelled on its own.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // "context canceled"; cancels every child too. Later calls do nothing.
  void cancel() { finish(Error("context canceled", ErrorKind::kCanceled)); }
  bool done() const;
  // Empty while running, then "context canceled" or "context deadline exceeded".
  Error err() const;
  bool hasDeadline() const { return deadline_ != Clock::time_point::max(); }
  Clock::time_point deadline() const { return deadline_; }

  // Blocks until done. waitFor returns true when done within the timeout.
  void wait() const;
  bool waitFor(Clock::duration timeout) const;
  // Sleeps for d; returns the context's error when it ends first.
  Error sleep(Clock::duration d) const { return waitFor(d) ? err() : Error(); }

  // Runs fn once when the context ends (at once when it already has). The returned id
  // removes it; removal waits for a running callback to finish, so fn may touch the
  // caller's stack until removeCallback returns.
  uint64_t addCallback(std::function<void()> fn);
  void removeCallback(uint64_t id);

 private:
  friend class detail::DeadlineTimer;
  Context() = default;
  void finish(Error err);
  static void attach(const ContextPtr& parent, const ContextPtr& child);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;                                      // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  uint64_t nextId_ = 1;                            // guarded by mu_
  uint64_t firing_ = 0;                            // id of the callback running now; guarded by mu_
  std::thread::id firingThread_;                   // guarded by mu_
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// Cancels a derived context when the scope that made it ends, so it never outlives the work
// it bounds (and its parent drops it).
class ScopedCancel {
 public:
  explicit ScopedCancel(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  ~ScopedCancel() {
    if (ctx_) ctx_->cancel();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  ContextPtr ctx_;
};

// Removes a callback when the scope ends.
class ScopedCallback {
 public:
  ScopedCallback(const ContextPtr& ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx ? ctx->addCallback(std::move(fn)) : 0) {}
  ~ScopedCallback() {
    if (ctx_) ctx_->removeCallback(id_);
  }
  ScopedCallback(const ScopedCallback&) = delete;
  ScopedCallback& operator=(const ScopedCallback&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

}  // namespace kv
