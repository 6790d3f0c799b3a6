// Replies that must leave in the order their requests arrived (RFC 4254 §4, §5.4: replies
// carry no request id), whatever order the application answers in. One thread at a time
// flushes; no lock is held while it writes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/error.h"

namespace kv::ssh {

class OrderedReplies {
 public:
  using Send = std::function<Error(bool ok, const std::vector<uint8_t>& payload)>;
  explicit OrderedReplies(Send send) : send_(std::move(send)) {}

  // A place in the order for a request that wants a reply.
  uint64_t reserve();
  // Fills the place; sends it and every later filled place that is now due.
  Error answer(uint64_t slot, bool ok, std::vector<uint8_t> payload);

 private:
  struct Reply {
    bool ok;
    std::vector<uint8_t> payload;
  };
  const Send send_;
  // mu_ guards slots_, base_, next_ and flushing_.
  std::mutex mu_;
  std::deque<std::optional<Reply>> slots_;  // slots_[0] is place base_
  uint64_t base_ = 0, next_ = 0;
  bool flushing_ = false;
};

}  // namespace kv::ssh
