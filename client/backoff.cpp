#include "client/backoff.h"

#include "share/random/random.h"

namespace kivet {
namespace {

// base^k by squaring: libm stays out of the agent (see agent.cmake).
double power(double base, uint64_t k) {
  double r = 1;
  for (; k != 0; k >>= 1) {
    if (k & 1) r *= base;
    base *= base;
  }
  return r;
}

}  // namespace

Backoff::Backoff(kv::Duration min, kv::Duration max, double factor, bool jitter, std::function<double()> rnd)
    : min_(min), max_(max), factor_(factor), jitter_(jitter), rnd_(rnd ? std::move(rnd) : [] { return RandomFloat(); }) {}

kv::Duration Backoff::Duration() { return ForAttempt(attempt_.fetch_add(1)); }

kv::Duration Backoff::ForAttempt(uint64_t k) const {
  // In doubles: min * factor^k overflows any integer long before the cap stops mattering.
  double minNs = static_cast<double>(min_.count());
  double maxNs = static_cast<double>(max_.count());
  double d = minNs * power(factor_, k);
  if (jitter_) d = minNs + rnd_() * (d - minNs);
  if (!(d < maxNs)) d = maxNs;  // also catches inf
  if (d < minNs) d = minNs;
  return kv::Duration(static_cast<int64_t>(d));
}

}  // namespace kivet
