/*
 * Exercises the queue's order, capacity, closing and timed waits, using real threads where a
 * hand-over or a late close needs a second party.
 */
#include "lib/sync/chan.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace kv {
namespace {

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.tryRecv(), std::nullopt);
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.send(7));
  ch.close();
  EXPECT_FALSE(ch.send(8));
  EXPECT_EQ(ch.recv(), 7);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Chan, UnbufferedOfferNeedsWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.trySend(1));
  // The waiting receiver is what gives a zero-capacity queue room. The thread may not have reached
  // recv yet, so the offer is repeated until it succeeds.
  std::jthread rx([&] { EXPECT_EQ(ch.recv(), 5); });
  while (!ch.trySend(5)) std::this_thread::sleep_for(1ms);
}

TEST(Chan, WaitsEndOnContextAndClose) {
  Chan<int> ch(0);
  auto ctx = Context::WithTimeout(nullptr, 20ms);
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  EXPECT_FALSE(ch.send(1, Context::WithTimeout(nullptr, 10ms)));
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.close();
  });
  EXPECT_EQ(ch.recv(), std::nullopt);
  // The queue is already closed, so this returns without waiting out the timeout.
  EXPECT_EQ(ch.recvFor(1ms), std::nullopt);
}

}  // namespace
}  // namespace kv
