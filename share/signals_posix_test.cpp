/*
 * Raises real signals in the test process and checks that the listeners react and that the earlier
 * signal handling returns afterwards. The callbacks run on another thread, so the tests wait with
 * a ten-second bound instead of checking at once. A signal must be raised while a listener for it
 * lives, or its default action could end the test run.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "share/signals.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;

TEST(SignalCancel, EachStopSignalCancelsTheContext) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    auto ctx = kv::Context::WithCancel(kv::Context::Background());
    // Built anew for each signal, so each round also installs and removes the handlers once.
    SignalCancel sc(ctx);
    ASSERT_EQ(raise(signo), 0);
    EXPECT_TRUE(ctx->waitFor(10s));
    EXPECT_EQ(ctx->err().text(), "context canceled");
  }
}

TEST(SignalCancel, SeveralAtOnceAndPreviousHandlingRestored) {
  struct sigaction ignore {}, before {}, after {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignoring SIGTERM first gives the test a disposition that differs from the default, so
  // restoring it can be told from a plain reset.
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &before), 0);
  {
    auto a = kv::Context::WithCancel(kv::Context::Background());
    auto b = kv::Context::WithCancel(kv::Context::Background());
    SignalCancel first(a);
    {
      SignalCancel second(b);
      ASSERT_EQ(raise(SIGTERM), 0);
      EXPECT_TRUE(a->waitFor(10s));
      EXPECT_TRUE(b->waitFor(10s));
    }
    // One left: still handled, not ignored.
    auto c = kv::Context::WithCancel(kv::Context::Background());
    // The second listener has gone but the first still lives, so this one joins handlers that are
    // already installed.
    SignalCancel third(c);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(c->waitFor(10s));
  }
  // One call puts the real disposition back and reads the one left by the listeners, which must be
  // SIG_IGN again.
  ASSERT_EQ(sigaction(SIGTERM, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST(UserSignal2Watch, CallsBackForEachSignalAndNotForOthers) {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  SignalCancel stop(ctx);
  {
    UserSignal2Watch watch([&] {
      std::lock_guard lk(mu);
      ++calls;
      cv.notify_all();
    });
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(raise(SIGUSR2), 0);
      std::unique_lock lk(mu);
      // Waiting before the next raise ties one callback to one signal: after the second raise the
      // count must be exactly 2.
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return calls == i + 1; })) << calls;
    }
    // Both listeners share one reader thread, yet SIGUSR2 must not reach the one for stop signals.
    EXPECT_FALSE(ctx->done());
  }
  // The watch is gone and SIGUSR2 is back to its default, which would end the process:
  // check the disposition instead of raising it.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace kivet
