/*
 * Numbers each request's place and holds its reply until all earlier places are filled, sending
 * from the front of the queue.
 */
#include "lib/ssh/ordered_replies.h"

namespace kv::ssh {

uint64_t OrderedReplies::reserve() {
  std::lock_guard lk(mu_);
  slots_.emplace_back();
  return next_++;
}

Error OrderedReplies::answer(uint64_t slot, bool ok, std::vector<uint8_t> payload) {
  std::unique_lock lk(mu_);
  if (slot < base_ || slot >= next_ || slots_[slot - base_]) return Error("ssh: request already answered");
  slots_[slot - base_] = Reply{ok, std::move(payload)};
  if (flushing_) return {};  // the thread flushing now sends it in turn
  flushing_ = true;
  Error first;
  while (!slots_.empty() && slots_.front()) {
    Reply r = std::move(*slots_.front());
    // Removed and counted before unlocking, so answers arriving during the send still index slots_
    // correctly.
    slots_.pop_front();
    base_++;
    lk.unlock();
    Error err = send_(r.ok, r.payload);
    lk.lock();
    if (err && !first) first = err;
  }
  flushing_ = false;
  return first;
}

}  // namespace kv::ssh
