/*
 * Exercises the POSIX source with a fake statvfs that blocks until it is released, then with the
 * real system call. The fake shows that callers leave at their deadline while one query stays
 * stuck, and that its result is still delivered later.
 */
#include "client/monitoring/fs/volumes_posix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace kivet::monitoring {
namespace {

using namespace std::chrono_literals;

TEST(PosixVolumes, AHungStatvfsHoldsOneThreadAndOnlyItsCaller) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  auto fn = [&](const char*, struct statvfs* out) {
    ++calls;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    *out = {};
    out->f_frsize = 4096;
    out->f_blocks = 100;
    out->f_bfree = 40;
    out->f_bavail = 30;
    return 0;
  };
  auto source = NewPosixVolumeSource(fn);
  // The first round starts the query; the later ones join it and time out in the same way.
  for (int i = 0; i < 5; ++i) {
    auto ctx = kv::Context::WithTimeout(kv::Context::Background(), 20ms);
    auto u = source->Usage(ctx, "/hung");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text(), "context deadline exceeded");
  }
  // A cancelled run ends the wait at once too.
  auto run = kv::Context::WithCancel(kv::Context::Background());
  std::thread cancel([run] { std::this_thread::sleep_for(20ms); run->cancel(); });
  // The deadline is an hour away, so only the cancel of the parent context can end this wait in
  // time.
  EXPECT_FALSE(source->Usage(kv::Context::WithTimeout(run, 1h), "/hung").ok());
  cancel.join();
  EXPECT_EQ(calls.load(), 1);

  {
    // The fake checks release under the same mutex, so the change cannot fall between its check
    // and its sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  auto u = source->Usage(kv::Context::WithTimeout(kv::Context::Background(), 10s), "/hung");
  ASSERT_TRUE(u.ok()) << u.error().text();
  // 100 blocks of 4096 bytes in total, and 30 of them available.
  EXPECT_EQ(u->Total, 409600u);
  EXPECT_EQ(u->Free, 122880u);
  // The released query may be done and removed before this last call looks for it, which then
  // starts a second one.
  EXPECT_LE(calls.load(), 2);
}

TEST(PosixVolumes, RealRootAndAMissingPath) {
  auto source = NewPlatformVolumeSource();
  auto parts = source->Partitions(kv::Context::Background());
  ASSERT_FALSE(parts.err);
  bool root = false;
  for (const auto& p : parts.partitions) root = root || p.Mountpoint == "/";
  EXPECT_TRUE(root);
  auto u = source->Usage(kv::Context::WithTimeout(kv::Context::Background(), 10s), "/");
  ASSERT_TRUE(u.ok());
  EXPECT_GT(u->Total, 0u);
  auto missing = source->Usage(kv::Context::WithTimeout(kv::Context::Background(), 10s), "/no/such/mount");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "statvfs /no/such/mount: no such file or directory");
}

}  // namespace
}  // namespace kivet::monitoring
