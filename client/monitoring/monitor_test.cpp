/*
 * Drives a Monitor whose host statistics, volumes, processes and connection are fakes, then checks
 * the captured log lines, the requests sent and the stored measurement. The loop runs on its own
 * task, so the tests wait for log lines, or for the volume fake's condition variable, before they
 * check what it did. MonitorFixture builds the monitor, and config() supplies settings under which
 * the fakes' data passes the filters.
 */
#include "client/monitoring/monitor.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/fakes/fake_ssh.h"
#include "tests/fakes/log_capture.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::LogCapture;

// Setting fail turns the three statistics that a measurement uses into errors, each with its own
// text, so a test can tell from the log which one failed. The other overrides only satisfy the
// interface.
struct FakeSysInfo : system::SysInfo {
  bool fail = false;
  system::CPUInfoResult CPUInfo(const kv::ContextPtr&) override { return {}; }
  kv::Result<double> CPUPercent(const kv::ContextPtr&) override {
    if (fail) return kv::Error("boom");
    return 12.5;
  }
  kv::Result<double> CPUPercentIOWait(const kv::ContextPtr&) override {
    if (fail) return kv::Error("no reference yet");
    return 0.1;
  }
  std::string BuildArch() override { return "amd64"; }
  kv::Result<system::HostInfoStat> HostInfo(const kv::ContextPtr&) override { return kv::Error("n/a"); }
  kv::Result<std::string> Hostname() override { return std::string("h"); }
  kv::Result<std::vector<system::InterfaceAddr>> InterfaceAddrs() override { return kv::Error("n/a"); }
  kv::Result<system::VirtualMemoryStat> MemoryStats(const kv::ContextPtr&) override {
    if (fail) return kv::Error("no meminfo");
    system::VirtualMemoryStat m;
    // Together with the 100 bytes of the fake process, this total gives the 10 percent that the
    // send test expects.
    m.Total = 1000;
    m.UsedPercent = 40;
    return m;
  }
  system::LocalTime SystemTime() override { return {}; }
  system::UnameResult Uname(const kv::ContextPtr&) override { return {}; }
  kv::Result<system::VirtInfo> VirtualizationInfo(const kv::ContextPtr&) override { return kv::Error("n/a"); }
};

// A volume whose usage query blocks until released, ignoring every deadline, like a system
// call on a dead network mount.
struct StuckVolumes : monitoring::VolumeSource {
  // mu guards both flags, and cv serves both directions: Usage signals that it was entered, and
  // release signals that it may return.
  std::mutex mu;
  std::condition_variable cv;
  bool stuck = true, entered = false;
  monitoring::PartitionList Partitions(const kv::ContextPtr&) override {
    monitoring::PartitionList l;
    // The type nfs is in the include list of config(), so the watcher goes on to query the usage
    // of this volume.
    l.partitions = {{"srv:/x", "/net", "nfs", ""}};
    return l;
  }
  kv::Result<monitoring::UsageStat> Usage(const kv::ContextPtr&, const std::string&) override {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !stuck; });
    return monitoring::UsageStat{100, 50, 50, 50, 0, 0, 0, 0};
  }
  void release() {
    std::lock_guard lk(mu);
    stuck = false;
    cv.notify_all();
  }
};

// Supplies one fixed process, so the process list is the same on any host.
struct NoProcesses : monitoring::ProcessSource {
  kv::Result<std::vector<monitoring::ProcSample>> Snapshot() override {
    return std::vector<monitoring::ProcSample>{{42, 1, "agent", 0, 1, 2, 100, false}};
  }
  kv::Result<std::string> CommandLine(const monitoring::ProcSample&) override { return std::string("agent -v"); }
  kv::Result<std::map<uint64_t, uint64_t>> Windows() override { return std::map<uint64_t, uint64_t>{}; }
  kv::Result<bool> IsHung(uint64_t) override { return false; }
  int LogicalProcessors() override { return 1; }
};

// With the default of an hour a test sees only the first pass of the loop; a test that needs more
// passes gives a shorter interval.
MonitoringConfig config(kv::Duration interval = 1h) {
  MonitoringConfig c;
  c.Enabled = true;
  c.Interval = interval;
  c.FSTypeInclude = std::vector<std::string>{"nfs", "ext4"};
  c.PMEnabled = true;
  c.PMMaxNumberProcesses = 10;
  return c;
}

TEST(Measurement, PayloadKeysAndEmbeddedTexts) {
  Measurement m;
  // The seconds are midnight UTC on 1 January 2026, and 120000000 ns is 0.12 s. The expected text
  // ends in .12Z because trailing zeros are dropped.
  m.Timestamp = kv::SystemTime(std::chrono::seconds(1767225600)) + std::chrono::nanoseconds(120000000);
  m.CPUUsagePercent = 12.5;
  m.MemoryUsagePercent = 40;
  m.IoUsagePercent = 0.1;
  m.Processes = R"([{"pid":1,"name":"a<b"}])";
  m.Mountpoints = R"({"free_b.C:":1,"total_b.C:":2})";
  // Only one of the two cards is set, so the payload shows both forms, null and object.
  m.NetWan = monitoring::NetBytes{3, 4};
  EXPECT_EQ(MeasurementJSON(m),
            R"({"client_id":"","timestamp":"2026-01-01T00:00:00.12Z","cpu_usage_percent":12.5,"memory_usage_percent":40,)"
            R"("io_usage_percent":0.1,"processes":"[{\"pid\":1,\"name\":\"a\u003cb\"}]",)"
            R"("mountpoints":"{\"free_b.C:\":1,\"total_b.C:\":2}","net_lan":null,"net_wan":{"in":3,"out":4}})");
}

// Members are destroyed in reverse order, so the monitor goes first and its tasks can still log to
// logs while its destructor waits for them.
struct MonitorFixture {
  LogCapture logs;
  std::shared_ptr<FakeSysInfo> sys = std::make_shared<FakeSysInfo>();
  StuckVolumes* volumes = nullptr;
  std::unique_ptr<Monitor> monitor;
  void make(MonitoringConfig c, bool stuck) {
    MonitorSources s;
    if (stuck) {
      auto v = std::make_unique<StuckVolumes>();
      // The monitor takes ownership of the source, so this pointer is good only while the monitor
      // lives. It is set only for the stuck case.
      volumes = v.get();
      s.volumes = std::move(v);
    } else {
      auto v = std::make_unique<StuckVolumes>();
      v->stuck = false;
      s.volumes = std::move(v);
    }
    s.processes = std::make_unique<NoProcesses>();
    monitor = std::make_unique<Monitor>(logs.logger(), sys, c, std::move(s));
  }
};

TEST(Monitor, SendsAtOnceThenEveryIntervalAndStops) {
  MonitorFixture f;
  f.make(config(20ms), false);
  auto conn = std::make_shared<FakeConnection>();
  f.monitor->SetConn(conn);
  auto run = kv::Context::WithCancel(kv::Context::Background());
  f.monitor->Start(run);
  // The second send can only come from a second pass, so this covers both the immediate
  // measurement and the one after the interval.
  ASSERT_TRUE(f.logs.waitForCount("bytes of monitoring measurements sent within", 2));
  f.monitor->Stop();
  ASSERT_TRUE(f.logs.waitFor("Monitoring ended by context.Done"));
  // No wait is needed here, because Stop logs this line itself before it returns. The line about
  // the loop's end comes from another thread and has to be waited for.
  EXPECT_TRUE(f.logs.waitFor("Monitoring stopped", 0ms));
  EXPECT_FALSE(f.monitor->Conn());
  auto sent = conn->sent();
  // More than two may have gone out between the wait and the stop, so the count is only a lower
  // bound.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "save_measurement");
  EXPECT_FALSE(sent[0].wantReply);
  auto j = Json::parse(sent[0].payload);
  EXPECT_EQ(j["cpu_usage_percent"], 12.5);
  EXPECT_EQ(j["memory_usage_percent"], 40);
  // The process list is a string inside the payload and needs its own parse; 100 of 1000 bytes is
  // 10 percent.
  EXPECT_EQ(Json::parse(j["processes"].get<std::string>())[0]["memory_usage_percent"], 10);
  EXPECT_EQ(j["mountpoints"], R"({"free_b./net":50,"total_b./net":100})");
  EXPECT_TRUE(j["net_lan"].is_null());

  // With no connection a measurement is taken and kept, and nothing is sent.
  f.monitor->Start(run);
  ASSERT_TRUE(f.logs.waitFor("Cannot send measurement. SSH connection missing. m.conn = nil"));
  EXPECT_TRUE(f.monitor->Latest().has_value());
  run->cancel();
}

TEST(Monitor, FailingStatisticsAndDisabled) {
  MonitorFixture f;
  f.sys->fail = true;
  f.make(config(), false);
  // The collection is called directly, without a loop, so all its log lines are there once it
  // returns.
  auto m = f.monitor->createMeasurement(kv::Context::Background());
  EXPECT_EQ(m.CPUUsagePercent + m.MemoryUsagePercent + m.IoUsagePercent, 0);
  // Missing memory figures must not cost the process list.
  EXPECT_FALSE(m.Processes.empty());
  for (const char* line : {"Cannot measure cpu_usage_percent:boom", "Cannot measure memory_usage_percent:no meminfo",
                           "Cannot measure io_usage_percent:no reference yet",
                           "System memory information is unavailable."}) {
    EXPECT_TRUE(f.logs.waitFor(line, 0ms)) << line;
  }

  MonitorFixture off;
  auto c = config();
  c.Enabled = false;
  off.make(c, false);
  off.monitor->Start(kv::Context::Background());
  // A disabled Start returns before it makes a token, so there is nothing that could be running.
  EXPECT_FALSE(off.monitor->Running());
  EXPECT_FALSE(off.logs.waitFor("Monitoring started", 0ms));
}

TEST(Monitor, AHungVolumeHoldsUpOnlyTheLoop) {
  MonitorFixture f;
  f.make(config(), true);
  auto conn = std::make_shared<FakeConnection>();
  f.monitor->SetConn(conn);
  f.monitor->Start(kv::Context::Background());
  {
    std::unique_lock lk(f.volumes->mu);
    // Waits until the loop is inside the volume query, so that the calls below really happen
    // during a collection.
    ASSERT_TRUE(f.volumes->cv.wait_for(lk, 10s, [&] { return f.volumes->entered; }));
  }
  // The connection task's calls do not wait for the collection.
  auto calls = std::async(std::launch::async, [&] {
    f.monitor->SetConn(std::make_shared<FakeConnection>());
    f.monitor->Stop();
    // The connection is set again after the stop on purpose: a measurement sent by mistake would
    // then reach conn and be counted, whereas without a connection the final check would pass in
    // any case.
    f.monitor->SetConn(conn);
  });
  EXPECT_EQ(calls.wait_for(10s), std::future_status::ready);
  // Without the release the monitor's destructor would wait for the stuck loop without end.
  f.volumes->release();
  ASSERT_TRUE(f.logs.waitFor("Monitoring ended by context.Done"));
  // The measurement that was under way when the loop was stopped is not sent.
  EXPECT_EQ(conn->countSent("save_measurement"), 0u);
}

}  // namespace
}  // namespace kivet
