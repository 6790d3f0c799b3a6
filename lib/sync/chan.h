// A closable queue: buffered with a capacity, or capacity 0 for an unbuffered hand-over
// (trySend succeeds only when a receiver is already waiting).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "lib/sync/context.h"

namespace kv {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the queue is closed (or ctx ended) before the item went in.
  bool send(T item, const ContextPtr& ctx = nullptr) {
    ScopedWake wake(this, ctx);  // before the lock: its callback takes mu_
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || hasRoom() || (ctx && ctx->done()); });
    if (closed_ || !hasRoom()) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Offers without waiting.
  bool trySend(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || !hasRoom()) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained, or when ctx ends.
  std::optional<T> recv(const ContextPtr& ctx = nullptr) {
    ScopedWake wake(this, ctx);  // before the lock: its callback takes mu_
    std::unique_lock lk(mu_);
    ++receivers_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !items_.empty() || closed_ || (ctx && ctx->done()); });
    --receivers_;
    return take();
  }

  // Like recv, giving up after timeout.
  std::optional<T> recvFor(Clock::duration timeout, const ContextPtr& ctx = nullptr) {
    ScopedWake wake(this, ctx);  // before the lock: its callback takes mu_
    std::unique_lock lk(mu_);
    ++receivers_;
    cv_.notify_all();
    cv_.wait_for(lk, timeout, [&] { return !items_.empty() || closed_ || (ctx && ctx->done()); });
    --receivers_;
    return take();
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return take();
  }

  // Wakes every waiter; items already queued can still be received.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  // Registers a wake-up of this queue's waiters for when ctx ends.
  class ScopedWake {
   public:
    ScopedWake(Chan* ch, const ContextPtr& ctx) : ctx_(ctx) {
      if (ctx_) id_ = ctx_->addCallback([ch] {
        std::lock_guard lk(ch->mu_);
        ch->cv_.notify_all();
      });
    }
    ~ScopedWake() {
      if (ctx_) ctx_->removeCallback(id_);
    }

   private:
    ContextPtr ctx_;
    uint64_t id_ = 0;
  };

  bool hasRoom() const { return items_.size() < capacity_ + receivers_; }
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;   // guarded by mu_
  size_t receivers_ = 0;  // waiting receivers; guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

}  // namespace kv
