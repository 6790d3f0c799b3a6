/*
 * Implements contexts that end once, through finish(), with an error that then stays fixed. A
 * child registers a callback on its parent, so ending a parent ends its children in turn. A single
 * timer thread calls finish() for deadlines, and cancel() uses the same path. Callbacks run with
 * the context's lock released, and removeCallback() waits for one that is running on another
 * thread.
 */
#include "lib/sync/context.h"

#include <set>
#include <vector>

namespace kv {
namespace detail {

// One thread for the whole process ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }
  void add(const ContextPtr& ctx) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
    // The sequence number tells equal deadlines apart; without it the set would drop the second
    // context as a duplicate.
    entries_.insert({ctx->deadline(), seq_++, ctx});
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    Clock::time_point at;
    uint64_t seq;
    std::weak_ptr<Context> ctx;
    bool operator<(const Entry& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };
  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // The earliest entry is looked up again after each wake-up, because add() may have put a
      // sooner deadline in front.
      auto first = entries_.begin();
      if (Clock::now() < first->at) {
        cv_.wait_until(lk, first->at);
        continue;
      }
      auto ctx = first->ctx.lock();
      entries_.erase(first);
      // finish() runs callbacks, and one that creates a context with a deadline would need this
      // lock in add().
      lk.unlock();
      if (ctx) ctx->finish(Error("context deadline exceeded", ErrorKind::kDeadline));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Entry> entries_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace detail

ContextPtr Context::Background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (parent) {
    c->deadline_ = parent->deadline_;
    attach(parent, c);
  }
  return c;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr c(new Context());
  c->deadline_ = parent ? std::min(parent->deadline_, deadline) : deadline;
  if (parent) attach(parent, c);
  if (deadline <= Clock::now()) {
    c->finish(Error("context deadline exceeded", ErrorKind::kDeadline));
  } else if (c->deadline_ == deadline) {
    detail::DeadlineTimer::instance().add(c);
  }
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::attach(const ContextPtr& parent, const ContextPtr& child) {
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  // The weak pointer keeps a parent from holding its children alive. If the parent has already
  // ended, this call finishes the child at once.
  child->parentCallback_ = parent->addCallback([weak, parent = parent.get()] {
    if (auto c = weak.lock()) c->finish(parent->err());
  });
}

Context::~Context() {
  if (auto p = parent_.lock()) p->removeCallback(parentCallback_);
}

bool Context::done() const {
  std::lock_guard lk(mu_);
  return !err_.ok();
}

Error Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !err_.ok(); });
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return !err_.ok(); });
}

void Context::finish(Error err) {
  std::unique_lock lk(mu_);
  // The first error wins, so a cancel after a deadline changes nothing.
  if (!err_.ok()) return;
  err_ = std::move(err);
  cv_.notify_all();
  firingThread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    auto fn = std::move(it->second);
    firing_ = it->first;
    // The callback leaves the map before it runs, so it runs once, and firing_ then tells
    // removeCallback() that it is still in progress.
    callbacks_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
  }
  firing_ = 0;
  cv_.notify_all();
}

uint64_t Context::addCallback(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (!err_.ok()) {
    // The lock must go first: the callback from attach() calls err() on this same context and
    // would deadlock. The returned 0 is an id that removeCallback() ignores.
    lk.unlock();
    fn();
    return 0;
  }
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Context::removeCallback(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lk(mu_);
  if (callbacks_.erase(id) > 0) return;
  // A callback that removes itself would otherwise wait for its own end.
  if (firingThread_ == std::this_thread::get_id()) return;
  cv_.wait(lk, [&] { return firing_ != id; });
}

}  // namespace kv
