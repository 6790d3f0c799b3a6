// The wait between connection attempts: min doubling per failed attempt, with jitter,
// capped at max. The attempt count is atomic so the keep-alive or a test may read it while
// the connection loop changes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/base/duration.h"

namespace kivet {

class Backoff {
 public:
  // rnd gives uniform values in [0, 1); by default the agent's random source.
  Backoff(kv::Duration min, kv::Duration max, double factor = 2, bool jitter = true,
          std::function<double()> rnd = nullptr);

  // The wait for the current attempt count; the count goes up by one.
  kv::Duration Duration();
  // The wait for attempt count k (0 gives min), without touching the count.
  kv::Duration ForAttempt(uint64_t k) const;
  uint64_t Attempt() const { return attempt_.load(); }
  void Reset() { attempt_.store(0); }

 private:
  const kv::Duration min_, max_;
  const double factor_;
  const bool jitter_;
  std::function<double()> rnd_;
  std::atomic<uint64_t> attempt_{0};
};

}  // namespace kivet
