/*
 * Tests the platform process source against the live system, with the test process itself as the
 * entry known to exist. One test compares a snapshot that includes kernel threads with one that
 * leaves them out. The other takes snapshots while a second thread keeps forking and reaping
 * children, then asks for the command line of a PID that cannot exist.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/monitoring/processes/handler.h"

namespace kivet::monitoring {
namespace {

// The result points into list, so the snapshot must outlive it; null means the PID is not listed.
const ProcSample* find(const std::vector<ProcSample>& list, uint64_t pid) {
  for (const auto& p : list) {
    if (p.PID == pid) return &p;
  }
  return nullptr;
}

TEST(ProcFS, ListsThisProcessAndKernelThreadsOnRequest) {
  auto all = NewPlatformProcessSource(true)->Snapshot();
  auto user = NewPlatformProcessSource(false)->Snapshot();
  ASSERT_TRUE(all.ok() && user.ok());
  const ProcSample* self = find(user.value(), uint64_t(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ParentPID, uint64_t(getppid()));
  EXPECT_GT(self->RSS, 0u);
  EXPECT_GT(self->VMS, self->RSS);
  EXPECT_FALSE(self->Suspended);
  auto cmd = NewPlatformProcessSource(false)->CommandLine(*self);
  ASSERT_TRUE(cmd.ok());
  EXPECT_NE(cmd->find("kivet_tests"), std::string::npos) << *cmd;
  // kthreadd, where this namespace shows it.
  if (access("/proc/2/stat", R_OK) == 0) {
    EXPECT_TRUE(find(all.value(), 2));
    EXPECT_FALSE(find(user.value(), 2));
  }
}

TEST(ProcFS, ProcessesEndingDuringTheWalk) {
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      pid_t p = fork();
      if (p == 0) _exit(0);
      if (p > 0) waitpid(p, nullptr, 0);
    }
  });
  auto source = NewPlatformProcessSource(true);
  for (int i = 0; i < 50; ++i) {
    auto snap = source->Snapshot();
    ASSERT_TRUE(snap.ok()) << snap.error().text();
    ASSERT_TRUE(find(snap.value(), uint64_t(getpid())));
  }
  stop = true;
  churn.join();
  ProcSample gone;
  // Decimal 2147483646, as in the path expected below, and far above the highest PID Linux hands
  // out (4194304).
  gone.PID = 0x7ffffffe;
  auto cmd = source->CommandLine(gone);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().text().rfind("open /proc/2147483646/cmdline: ", 0), 0u) << cmd.error().text();
}

}  // namespace
}  // namespace kivet::monitoring
