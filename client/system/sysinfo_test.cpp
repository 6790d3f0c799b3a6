/*
 * Tests the CPU formulas on pairs of records and the provider over a fake statistics source and a
 * fake command runner. The fake source serves queued CPU samples in order, and building the
 * provider already consumes one, so each queue begins with the construction sample. Tests change
 * the fakes after construction to stage failures and check that data, error text and the stored
 * references come out as expected.
 */
#include "client/system/sysinfo.h"

#include <gtest/gtest.h>

#include "client/system/fakes.h"

namespace kivet::system {
namespace {

// Counters not named here stay 0, so totals can be added up from the arguments alone.
CPUTimesStat times(double user, double system, double idle, double iowait, double steal = 0) {
  CPUTimesStat t;
  t.CPU = "cpu-total";
  t.User = user;
  t.System = system;
  t.Idle = idle;
  t.Iowait = iowait;
  t.Steal = steal;
  return t;
}

// Each row gives the expected busy and IO-wait percentages for one pair. In the steal row the
// total grows by 40, of which 30 is steal and 10 iowait, hence 75 busy and 25 waiting. In the row
// with much idle time the busy share is 10 of 1020, yet iowait is 10 of 20, because idle is not in
// its base.
TEST(CPUPercentFormulaTest, BusyAndIOWait) {
  struct Case {
    const char* name;
    CPUTimesStat t1, t2;
    double busy, iowait;
  };
  const Case cases[] = {
      // busy = total - idle - iowait; iowait share of user+system+nice+iowait+irq+softirq+steal
      {"quarter busy, some iowait", times(10, 10, 70, 10), times(30, 10, 120, 20), 25, 100.0 / 3},
      {"nothing moved", times(1, 1, 1, 1), times(1, 1, 1, 1), 0, 0},
      {"iowait unchanged while others grew", times(10, 10, 10, 5), times(50, 50, 50, 5), 100.0 * 80 / 120, 0},
      {"iowait only", times(10, 10, 10, 5), times(10, 10, 10, 15), 0, 100},
      {"idle excluded from iowait base", times(0, 0, 0, 0), times(10, 0, 1000, 10), 10.0 / 1020 * 100, 50},
      {"steal counts in the iowait base", times(0, 0, 0, 0), times(0, 0, 0, 10, 30), 30.0 / 40 * 100, 25},
      {"busy counters went backwards", times(50, 50, 10, 0), times(10, 10, 100, 0), 0, 0},
      // Busy rose but the total did not: the formula's 100.
      {"total not grown", times(10, 10, 100, 0), times(20, 20, 50, 0), 100, 0},
      // iowait rose while the rest fell back: never above 100.
      {"iowait base went backwards", times(100, 100, 0, 0), times(0, 0, 0, 5), 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected values include thirds and other fractions with no exact binary form, so a small
    // tolerance is needed.
    EXPECT_NEAR(BusyPercent(c.t1, c.t2), c.busy, 1e-9);
    EXPECT_NEAR(IOWaitPercent(c.t1, c.t2), c.iowait, 1e-9);
  }
}

// stats points into the object that info owns, so it is valid only as long as info lives; runner
// is shared with it.
struct Fixture {
  FakeHostStats* stats;
  std::shared_ptr<FakeCommandRunner> runner;
  std::unique_ptr<SysInfo> info;
};

// The CPU times are served in order: the construction takes the first one.
Fixture makeInfo(std::deque<kv::Result<std::vector<CPUTimesStat>>> cpuTimes = {}) {
  auto stats = std::make_unique<FakeHostStats>();
  // Has to happen before NewSysInfo, whose constructor takes the first sample.
  stats->cpuTimes = std::move(cpuTimes);
  // Taken before the move below, which leaves the unique_ptr empty.
  auto* raw = stats.get();
  auto runner = std::make_shared<FakeCommandRunner>();
  auto info = NewSysInfo(std::move(stats), runner);
  return {raw, runner, std::move(info)};
}

const auto kBg = kv::Context::Background();

TEST(SysInfoTest, CPUPercentIOWaitNeedsAPreviousCall) {
  using V = std::vector<CPUTimesStat>;
  // Five reads follow, one at construction and four by the calls, on four queued results, so the
  // fake must still answer once the queue has run out.
  auto f = makeInfo({V{times(0, 0, 0, 0)},  // taken at construction for CPUPercent only
                     V{times(10, 10, 70, 10)}, V{times(30, 10, 120, 20)},
                     V{times(30, 10, 120, 20), times(1, 1, 1, 1)}});
  // Fails even though a sample was taken at construction, which shows that the two percentages
  // keep separate references.
  auto first = f.info->CPUPercentIOWait(kBg);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "error getting times for cpu percent. lastTimes was nil");
  auto second = f.info->CPUPercentIOWait(kBg);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // iowait grew from 10 to 20 and its base from 30 to 60.
  EXPECT_NEAR(*second, 100.0 / 3, 1e-9);
  auto mismatch = f.info->CPUPercentIOWait(kBg);
  ASSERT_FALSE(mismatch.ok());
  // The earlier count comes first in the message, then the new one.
  EXPECT_EQ(mismatch.error().text(), "received two CPU counts: 1 != 2");
  // The mismatching records became the reference: two against two is no single value.
  auto again = f.info->CPUPercentIOWait(kBg);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

TEST(SysInfoTest, CPUPercentStartsFromConstruction) {
  using V = std::vector<CPUTimesStat>;
  auto f = makeInfo({V{times(10, 10, 70, 10)}, V{times(30, 10, 120, 20)}, V{times(30, 10, 120, 20)}});
  auto first = f.info->CPUPercent(kBg);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // Measured against the construction sample: busy time rose by 20 while the total rose by 80.
  EXPECT_NEAR(*first, 25, 1e-9);
  auto idle = f.info->CPUPercent(kBg);
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, 0);

  // A failing facility: the error, and the reference stays where it was.
  f.stats->cpuTimes = {kv::Error("open /proc/stat: denied"), V{times(40, 20, 120, 20)}};
  auto failed = f.info->CPUPercent(kBg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "open /proc/stat: denied");
  auto after = f.info->CPUPercent(kBg);
  ASSERT_TRUE(after.ok());
  // Compared with the last good sample, 30, 10, 120, 20, both busy time and total grew by 20,
  // hence 100.
  EXPECT_NEAR(*after, 100, 1e-9);
}

TEST(SysInfoTest, CPUPercentWithoutStartSample) {
  using V = std::vector<CPUTimesStat>;
  // The construction read fails, so the first call has nothing to compare with. It still stores
  // its own sample, which is why the second call succeeds.
  auto f = makeInfo({kv::Error("no /proc"), V{times(1, 1, 1, 1)}});
  auto r = f.info->CPUPercent(kBg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "error getting times for cpu percent. lastTimes was nil");
  EXPECT_TRUE(f.info->CPUPercent(kBg).ok());
}

// Either half may fail alone. The other half must still be filled in, and with two failures the
// entries' error comes before the count's.
TEST(SysInfoTest, CPUInfoJoinsFailures) {
  struct Case {
    const char* name;
    kv::Result<std::vector<CPUInfoStat>> entries;
    kv::Result<int> count;
    size_t wantCPUs;
    int wantCount;
    const char* wantErr;
  };
  const std::vector<CPUInfoStat> two(2);
  const Case cases[] = {
      {"both work", two, 8, 2, 8, ""},
      {"entries fail", kv::Error("open /proc/cpuinfo: denied"), 4, 0, 4, "open /proc/cpuinfo: denied"},
      {"count fails", two, kv::Error("no count"), 2, 0, "no count"},
      {"both fail", kv::Error("a"), kv::Error("b"), 0, 0, "a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = makeInfo();
    // Set after construction, which works because CPUInfo asks the source at the time of the call.
    f.stats->cpuEntries = c.entries;
    f.stats->logicalCount = c.count;
    CPUInfoResult r = f.info->CPUInfo(kBg);
    EXPECT_EQ(r.info.CPUs.size(), c.wantCPUs);
    EXPECT_EQ(r.info.NumCores, c.wantCount);
    EXPECT_EQ(r.err.text(), c.wantErr);
  }
}

// Only a successful result has its case changed; an error passes through with its text untouched.
TEST(SysInfoTest, VirtualizationCase) {
  auto f = makeInfo();
  f.stats->virtualization = VirtInfo{"HyperV", "Guest"};
  auto v = f.info->VirtualizationInfo(kBg);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->system, "HYPERV");
  EXPECT_EQ(v->role, "guest");
  f.stats->virtualization = kv::Error("exec: \"powershell.exe\": executable file not found in $PATH");
  auto failed = f.info->VirtualizationInfo(kBg);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exec: \"powershell.exe\": executable file not found in $PATH");
}

TEST(SysInfoTest, Uname) {
  auto f = makeInfo();
  UnameResult missing = f.info->Uname(kBg);
  EXPECT_EQ(missing.text, "");
  EXPECT_EQ(missing.err.text(), "exec: \"uname\": executable file not found in $PATH");
  // A failed lookup must end the call before anything is run.
  EXPECT_TRUE(f.runner->calls.empty());

  f.runner->programs = {{"uname", "/usr/bin/uname"}};
  // Output together with a failed exit: both have to reach the caller, with white space trimmed at
  // the ends and the inner spaces kept.
  f.runner->output = RunOutput{"\n Linux box 6.1.0 x86_64 GNU/Linux \n", "", kv::Error("exit status 1")};
  UnameResult u = f.info->Uname(kBg);
  EXPECT_EQ(u.text, "Linux box 6.1.0 x86_64 GNU/Linux");
  EXPECT_EQ(u.err.text(), "exit status 1");
  ASSERT_EQ(f.runner->calls.size(), 1u);
  // The program run is the path the lookup returned, not the bare name.
  EXPECT_EQ(f.runner->calls[0].program, "/usr/bin/uname");
  EXPECT_EQ(f.runner->calls[0].args, std::vector<std::string>{"-a"});
  EXPECT_TRUE(f.runner->calls[0].mergeStderr);
}

}  // namespace
}  // namespace kivet::system
