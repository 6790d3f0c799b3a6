/*
 * Runs ProcessHandler against a scripted process source and a clock the tests move by hand, then
 * reads the JSON it returns; the stat line parser is tested on fixed text. Some tests change the
 * fake's snapshot between calls on one handler to exercise what it remembers. The CPU figures rest
 * on the fake's two processors and on CPU times in 100 ns units.
 */
#include "client/monitoring/processes/handler.h"

#include <gtest/gtest.h>

#include "share/json.h"

namespace kivet::monitoring {
namespace {

using namespace std::chrono_literals;

struct FakeProcesses : ProcessSource {
  std::vector<ProcSample> snap;
  kv::Error snapErr;
  std::map<uint64_t, uint64_t> windows;
  kv::Error windowsErr;
  std::map<uint64_t, kv::Result<bool>> hung;  // by window
  std::set<uint64_t> deniedCmdline;
  std::vector<uint64_t> cmdlineAsked;
  kv::Result<std::vector<ProcSample>> Snapshot() override {
    if (snapErr) return snapErr;
    return snap;
  }
  kv::Result<std::string> CommandLine(const ProcSample& p) override {
    cmdlineAsked.push_back(p.PID);
    if (deniedCmdline.contains(p.PID)) return kv::Error("access denied");
    return p.Name + " --run";
  }
  kv::Result<std::map<uint64_t, uint64_t>> Windows() override {
    if (windowsErr) return windowsErr;
    return windows;
  }
  kv::Result<bool> IsHung(uint64_t w) override {
    auto it = hung.find(w);
    return it != hung.end() ? it->second : kv::Result<bool>(false);
  }
  int LogicalProcessors() override { return 2; }
};

// handler owns the fake and src only points to it. The clock reads t through this, so the fixture
// must not be moved.
struct ProcFixture {
  FakeProcesses* src;
  std::chrono::steady_clock::time_point t{};
  std::unique_ptr<ProcessHandler> handler;
  ProcFixture(uint64_t max = 500, bool enabled = true) {
    auto s = std::make_unique<FakeProcesses>();
    src = s.get();
    MonitoringConfig c;
    c.PMEnabled = enabled;
    c.PMMaxNumberProcesses = max;
    handler = std::make_unique<ProcessHandler>(c, Logger(), std::move(s), [this] { return t; });
  }
  // A total of 0 passes no memory record at all.
  Json run(uint64_t total = 1000) {
    system::VirtualMemoryStat mem;
    mem.Total = total;
    auto text = handler->GetProcessesJSON(total ? &mem : nullptr);
    EXPECT_TRUE(text.ok());
    return Json::parse(text.value());
  }
};

// The memory share comes from the working set of 100, not the RSS of 4096: with run()'s default
// total of 1000 it is 10 %.
ProcSample proc(uint64_t pid, int64_t cpu = 0, bool suspended = false) {
  return {pid, 1, "p" + std::to_string(pid), cpu, 4096, 8192, 100, suspended};
}

TEST(ProcessHandler, JSONFormOrderAndCut) {
  ProcFixture f(3);
  // pid 0 is dropped and the limit of 3 leaves 300, 40 and 12. The refused command line of 40
  // comes out empty without losing the process.
  f.src->snap = {proc(0), proc(7), proc(300), proc(12), proc(5), proc(40)};
  f.src->deniedCmdline = {40};
  auto text = f.handler->GetProcessesJSON(nullptr);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"([{"pid":300,"parent_pid":1,"name":"p300","cmdline":"p300 --run","state":"running","rss":4096,"vms":8192,"memory_usage_percent":0},)"
            R"({"pid":40,"parent_pid":1,"name":"p40","cmdline":"","state":"running","rss":4096,"vms":8192,"memory_usage_percent":0},)"
            R"({"pid":12,"parent_pid":1,"name":"p12","cmdline":"p12 --run","state":"running","rss":4096,"vms":8192,"memory_usage_percent":0}])");
  // Only the processes that are sent have their command lines read.
  EXPECT_EQ(f.src->cmdlineAsked, (std::vector<uint64_t>{300, 40, 12}));

  ProcFixture none(0);
  none.src->snap = {proc(7)};
  // A limit of 0 means no processes, not an unlimited list.
  EXPECT_EQ(none.handler->GetProcessesJSON(nullptr).value(), "[]");
  ProcFixture off(500, false);
  off.src->snap = {proc(7)};
  EXPECT_EQ(off.handler->GetProcessesJSON(nullptr).value(), "[]");
  ProcFixture failing;
  failing.src->snapErr = kv::Error("denied");
  EXPECT_EQ(failing.handler->GetProcessesJSON(nullptr).error().text(), "can't get system processes:denied");
}

TEST(ProcessHandler, AListTooLargeForOneMessageIsCutFromItsEnd) {
  ProcFixture f(1000);
  for (uint64_t pid = 1; pid <= 1000; ++pid) f.src->snap.push_back(proc(pid));
  auto whole = f.handler->GetProcessesJSON(nullptr);
  ASSERT_TRUE(whole.ok());
  const size_t budget = 20000;
  // If the list fitted uncut, the checks below would prove nothing. The lower bound of 50 catches
  // cutting far too much.
  ASSERT_GT(MarshalJSON(Json(whole.value())).size(), budget);
  auto cut = f.handler->GetProcessesJSON(nullptr, budget);
  ASSERT_TRUE(cut.ok());
  EXPECT_LE(MarshalJSON(Json(cut.value())).size(), budget);
  Json list = Json::parse(cut.value());
  ASSERT_GT(list.size(), 50u);
  // The highest pids stay, in their order.
  EXPECT_EQ(list.front()["pid"], 1000);
  // The pids have no gaps, so n kept entries end at 1000 - n + 1: 100 entries would end at 901.
  EXPECT_EQ(list.back()["pid"], 1000 - int(list.size()) + 1);
}

TEST(ProcessHandler, CPUAverageOverTheElapsedTime) {
  ProcFixture f;
  f.src->snap = {proc(10, 0), proc(20, 50'000'000), proc(30, 0)};
  auto first = f.run();
  // There is no previous sample yet, so the share is 0 and is not written.
  for (const auto& p : first) EXPECT_FALSE(p.contains("cpu_avg_usage_percent")) << p.dump();
  EXPECT_EQ(first[0]["memory_usage_percent"], 10);

  // 10 s later on 2 processors: 1 s of CPU is 5 %; a reused id compares with the old times.
  f.t += 10s;
  f.src->snap = {proc(10, 10'000'000), proc(20, 1'234'567), proc(30, 0), proc(40, 10'000'000)};
  auto second = f.run();
  std::map<int64_t, Json> by;
  for (const auto& p : second) by[p["pid"]] = p;
  EXPECT_EQ(by[10]["cpu_avg_usage_percent"], 5);
  // 1,234,567 - 50,000,000 units are about -4.877 s; over 20 processor-seconds that is -24.38 %. A
  // negative share is written, since only 0 is left out.
  EXPECT_DOUBLE_EQ(by[20]["cpu_avg_usage_percent"].get<double>(), -24.38);
  EXPECT_FALSE(by[30].contains("cpu_avg_usage_percent"));  // 0 is left out
  EXPECT_FALSE(by[40].contains("cpu_avg_usage_percent"));  // new since the previous one
}

TEST(ProcessHandler, ThousandsAppearingAndEndingBetweenMeasurements) {
  ProcFixture f(100000);
  for (uint64_t pid = 1; pid <= 5000; ++pid) f.src->snap.push_back(proc(pid, 1000));
  EXPECT_EQ(f.run().size(), 5000u);
  f.t += 1s;
  f.src->snap.clear();
  // None of these ids was in the previous snapshot, so none has a base to compare with, whatever
  // its CPU time.
  for (uint64_t pid = 5001; pid <= 10000; ++pid) f.src->snap.push_back(proc(pid, 5000));
  auto second = f.run();
  ASSERT_EQ(second.size(), 5000u);
  EXPECT_EQ(second.front()["pid"], 10000);
  for (const auto& p : second) ASSERT_FALSE(p.contains("cpu_avg_usage_percent"));
  f.t += 1s;
  f.src->snap = {proc(7, 0)};
  EXPECT_EQ(f.run().size(), 1u);
}

TEST(ProcessHandler, States) {
  struct Case {
    const char* name;
    bool suspended;
    bool window;
    kv::Result<bool> hung;
    bool windowsFail;
    std::string want;
  };
  // Suspension is decided before any window is asked about, and a failed window list or hang query
  // falls back to running.
  const Case cases[] = {
      {"running", false, false, false, false, "running"},
      {"hung window", false, true, true, false, "not responding"},
      {"answering window", false, true, false, false, "running"},
      {"suspended", true, false, false, false, "suspended"},
      {"suspended with a hung window", true, true, true, false, "suspended"},
      {"hung test fails", false, true, kv::Error("bad handle"), false, "running"},
      {"no window list", false, true, true, true, "running"},
  };
  for (const auto& c : cases) {
    ProcFixture f;
    f.src->snap = {proc(9, 0, c.suspended)};
    // 0x77 only links the window map to the scripted answer.
    if (c.window) f.src->windows[9] = 0x77;
    f.src->hung.emplace(0x77, c.hung);
    if (c.windowsFail) f.src->windowsErr = kv::Error("no desktop");
    EXPECT_EQ(f.run()[0]["state"], c.want) << c.name;
  }
}

TEST(ProcessHandler, ParsesProcStat) {
  PidStat s;
  // The name holds spaces and brackets, so only the last closing one ends it. T is field 3;
  // counting on, 250 and 130 are fields 14 and 15, 10485760 and 321 are 23 and 24, and the rest is
  // ignored.
  ASSERT_TRUE(ParsePidStat(
      "4242 (we (ird) name) T 17 4242 4242 0 -1 4194560 1 0 0 0 250 130 0 0 20 0 1 0 9 10485760 321 1844674 1\n", s));
  EXPECT_EQ(s.comm, "we (ird) name");
  EXPECT_EQ(s.state, 'T');
  EXPECT_EQ(s.ppid, 17u);
  EXPECT_EQ(s.flags, 4194560u);
  EXPECT_EQ(s.utime, 250u);
  EXPECT_EQ(s.stime, 130u);
  EXPECT_EQ(s.vsize, 10485760u);
  EXPECT_EQ(s.rssPages, 321u);
  // Ends at field 6 of the 24 needed. s is partly overwritten by then, so its values must not be
  // used after a false result.
  EXPECT_FALSE(ParsePidStat("12 (short) S 1 2 3", s));
  EXPECT_FALSE(ParsePidStat("no name here", s));
}

}  // namespace
}  // namespace kivet::monitoring
