/*
 * Caller and helper thread meet in a shared Pending: the helper stores the result, wakes the
 * waiters and then removes the entry, so the next query starts afresh. Shared pointers keep both
 * states alive for a helper that outlives the BoundedUsage.
 */
#include "client/monitoring/fs/bounded_usage.h"

#include <condition_variable>
#include <optional>
#include <thread>

namespace kivet::monitoring {

struct BoundedUsage::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<kv::Result<UsageStat>> result;  // guarded by mu; set once the query returned
};

BoundedUsage::BoundedUsage(Query query) : query_(std::move(query)) {}

kv::Result<UsageStat> BoundedUsage::Usage(const kv::ContextPtr& ctx, const std::string& mountpoint) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(state_->mu);
    auto& slot = state_->inflight[mountpoint];
    if (!slot) {
      slot = std::make_shared<Pending>();
      // Detached: a query stuck in the kernel cannot be joined; it holds only its own state.
      std::thread([state = state_, p = slot, mountpoint, query = query_] {
        auto r = query(mountpoint);
        {
          std::lock_guard lk(p->mu);
          p->result.emplace(std::move(r));
        }
        p->cv.notify_all();
        std::lock_guard lk(state->mu);
        auto it = state->inflight.find(mountpoint);
        if (it != state->inflight.end() && it->second == p) state->inflight.erase(it);
      }).detach();
    }
    // The wait below happens without state_->mu, so a hung mount does not hold up queries of
    // others.
    p = slot;
  }
  // Locking p->mu before the notify keeps a cancel from slipping in between the waiter's check and
  // its sleep, where it would be lost.
  kv::ScopedCallback wake(ctx, [p] {
    std::lock_guard lk(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lk(p->mu);
  p->cv.wait(lk, [&] { return p->result.has_value() || ctx->done(); });
  if (!p->result) return ctx->err();
  return *p->result;
}

}  // namespace kivet::monitoring
