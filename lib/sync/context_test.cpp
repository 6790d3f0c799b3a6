/*
 * Checks that cancellation and deadlines travel down to descendants, that waits end early, and
 * that callbacks run once and are dropped with their owner. Delays of an hour stand for waits that
 * must be cut short, so a failure there shows as a hang.
 */
#include "lib/sync/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace kv {
namespace {

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  std::atomic<int> calls = 0;
  ScopedCallback cb(grandchild, [&] { ++calls; });
  EXPECT_FALSE(grandchild->done());
  EXPECT_TRUE(grandchild->err().ok());
  root->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err().text(), "context canceled");
  EXPECT_TRUE(grandchild->err().is(ErrorKind::kCanceled));
  EXPECT_EQ(calls, 1);
  // finish() returns early on a context that already has an error, so the count stays at 1.
  root->cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineEndsWaits) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx->done());
  ctx->wait();
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
  // A deadline already in the past ends the context inside WithDeadline, without the timer thread.
  auto past = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past->done());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  EXPECT_EQ(ctx->sleep(1h).text(), "context canceled");
  EXPECT_TRUE(Context::Background()->sleep(1ms).ok());
}

TEST(Context, CallbackOnEndedContextRunsAtOnce) {
  auto ctx = Context::WithCancel(nullptr);
  ctx->cancel();
  bool ran = false;
  // The callback runs inside addCallback, which returns 0, so the removal has nothing to do.
  ctx->removeCallback(ctx->addCallback([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(Context, ChildOutlivingNothingIsReleased) {
  auto root = Context::WithCancel(nullptr);
  // Each child dies at the end of its statement, and its destructor takes its callback off the
  // root.
  for (int i = 0; i < 1000; ++i) Context::WithCancel(root);
  root->cancel();  // no dangling callbacks of dead children
  SUCCEED();
}

}  // namespace
}  // namespace kv
