#include <signal.h>

#include <gtest/gtest.h>

#include "share/signals.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, SubscriptionsReceiveTheirSignals) {
  SignalSubscription user2({ProcessSignal::kUser2});
  SignalSubscription hangup({ProcessSignal::kHangup});
  ASSERT_EQ(::raise(SIGUSR2), 0);
  auto got = user2.Signals().recvFor(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ProcessSignal::kUser2);
  EXPECT_FALSE(hangup.Signals().tryRecv());
}

TEST(SignalsTest, SignalContextIsCancelledByASignal) {
  auto parent = kv::Context::WithCancel(kv::Context::Background());
  SignalContext run(parent, {ProcessSignal::kInterrupt, ProcessSignal::kTerminate, ProcessSignal::kHangup});
  EXPECT_FALSE(run.Context()->done());
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(run.Context()->waitFor(10s));
  EXPECT_EQ(run.Context()->err().text(), "context canceled");
  EXPECT_FALSE(parent->done());
}

}  // namespace
}  // namespace kivet
