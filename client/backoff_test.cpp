/*
 * Checks the backoff's waits with fixed draws in place of random ones, then the attempt count with
 * the real random source, and last the plain doubling without jitter.
 */
#include "client/backoff.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, Durations) {
  struct Case {
    const char* name;
    double rnd;
    uint64_t attempt;
    kv::Duration want;
  };
  // A wait is 5s + draw * (5s * 2^attempt - 5s). Attempt 6 at 0.5 gives 5 + 0.5 * 315 = 162.5s;
  // attempt 7 at 0.999 gives 639.4s, cut to 600s.
  const Case cases[] = {
      {"first wait is the minimum, low draw", 0.0, 0, 5s},
      {"first wait is the minimum, high draw", 0.999, 0, 5s},
      {"second, low draw", 0.0, 1, 5s},
      {"second, middle draw", 0.5, 1, 7500ms},
      {"third, middle draw", 0.5, 2, 12500ms},
      {"seventh below the cap", 0.5, 6, 162500ms},
      {"eighth capped", 0.999, 7, 600s},
      {"far beyond, capped", 0.999, 200, 600s},
      {"far beyond, low draw", 0.0, 200, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff b(5s, 10min, 2, true, [&] { return c.rnd; });
    EXPECT_EQ(b.ForAttempt(c.attempt), c.want);
  }
}

TEST(BackoffTest, CountAndReset) {
  Backoff b(5s, 10min);  // the agent's random source
  // Attempt 0 has no spread between minimum and wait, so the draw can't change it.
  EXPECT_EQ(b.Duration(), 5s);
  EXPECT_EQ(b.Attempt(), 1u);
  for (int i = 1; i < 20; ++i) {
    auto d = b.Duration();
    EXPECT_GE(d, 5s);
    EXPECT_LE(d, 600s);
    // Strict because draws stay below 1; from i = 7 on the 600s cap is the tighter bound.
    EXPECT_LT(d, 5s * (1 << std::min(i, 20)));
  }
  EXPECT_EQ(b.Attempt(), 20u);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0u);
  EXPECT_EQ(b.Duration(), 5s);
}

TEST(BackoffTest, WithoutJitter) {
  Backoff b(5s, 10min, 2, false);
  // The eighth value would be 640s.
  const kv::Duration want[] = {5s, 10s, 20s, 40s, 80s, 160s, 320s, 600s, 600s};
  for (auto w : want) EXPECT_EQ(b.Duration(), w);
}

}  // namespace
}  // namespace kivet
