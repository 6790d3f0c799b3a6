// The update-status reporter of the real agent against the Go test server, with an apt-get
// double on the search path answering from recorded outputs: the status at start, refreshes
// while the loop waits and while a query runs, the reporter switched off, failing, garbled and
// hanging sources.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using nlohmann::json;

const std::string kDoubles = KIVET_DOUBLES_DIR "/apt";

struct Reporter {
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;

  // mode: the double's recorded output; "" leaves apt-get off the search path.
  explicit Reporter(const std::string& mode, std::vector<std::string> args = {"--updates-interval", "1h"},
                    bool reboot = false) {
    server = Server::Start();
    std::string path = mode.empty() ? dir.file("empty-path") : kDoubles + ":/usr/bin:/bin";
    std::vector<std::string> env{"PATH=" + path, "APT_DOUBLE=" + mode, "APT_DOUBLE_PID=" + dir.file("apt.pid"),
                                 "KIVET_TEST_REBOOT_REQUIRED=" + dir.file("reboot-required")};
    if (reboot) std::ofstream(dir.file("reboot-required")) << "*** System restart required ***\n";
    if (server) {
      agent = Agent::Start(*server, dir,
                           Agent::Options().Config("[monitoring]\nenabled = false\n").Args(std::move(args)).Env(env));
    }
  }
  bool ready() { return agent && server->cmd("wait-regs 1 15000") == "ok"; }
  bool statuses(int n, int ms = 15000) {
    return server->cmd("wait-greqs updates_status " + std::to_string(n) + " " + std::to_string(ms)) == "ok";
  }
  int count() { return std::stoi(Fields(server->cmd("greqs updates_status")).at(1)); }
  // The i-th status as the server's record decodes it.
  json report(int i) {
    auto f = Fields(server->cmd("report updates_status " + std::to_string(i)));
    if (f.size() != 2 || f[0] != "ok") return json{{"decode", f.size() > 1 ? f[1] : "none"}};
    return json::parse(Unhex(f[1]));
  }
};

TEST(UpdatesE2E, StatusAtStartAndOnRefreshWhileWaiting) {
  Reporter r("three", {"--updates-interval", "1h"}, true);
  ASSERT_TRUE(r.ready()) << r.agent->log();
  ASSERT_TRUE(r.statuses(1)) << r.agent->log();
  auto raw = r.server->recorded("updates_status", 0);
  ASSERT_TRUE(raw);
  // The record's key order; "error" and "hint" are left out when empty.
  EXPECT_LT(raw->find("\"refreshed\""), raw->find("\"updates_available\""));
  EXPECT_LT(raw->find("\"security_updates_available\""), raw->find("\"update_summaries\""));
  EXPECT_LT(raw->find("\"update_summaries\""), raw->find("\"reboot_pending\""));
  EXPECT_EQ(raw->find("\"error\""), std::string::npos);
  EXPECT_EQ(raw->find("\"hint\""), std::string::npos);

  json s = r.report(0);
  EXPECT_EQ(s["updates_available"], 3);
  EXPECT_EQ(s["security_updates_available"], 1);
  EXPECT_EQ(s["reboot_pending"], true);
  ASSERT_EQ(s["update_summaries"].size(), 3u);
  EXPECT_EQ(s["update_summaries"][1]["title"], "libssl3 3.0.11-1~deb12u2");
  EXPECT_EQ(s["update_summaries"][1]["is_security_update"], true);
  EXPECT_EQ(s["update_summaries"][2]["is_security_update"], false);
  EXPECT_NE(s["update_summaries"][0]["description"].get<std::string>().find("12.4+deb12u1"), std::string::npos);
  EXPECT_TRUE(r.agent->waitLog("Using AptPackageManager for updates"));
  EXPECT_TRUE(r.agent->waitLog("OS patch level (pending updates) refreshed, 3 updates available (1 security)"));

  // The loop waits an hour: a refresh request brings the next status at once.
  Reply reply = r.server->request("refresh_updates_status", true);
  EXPECT_TRUE(reply.ok) << reply.payload;
  ASSERT_TRUE(r.statuses(2)) << r.agent->log();
}

TEST(UpdatesE2E, NoUpdatesIsAnEmptyList) {
  Reporter r("none");
  ASSERT_TRUE(r.ready());
  ASSERT_TRUE(r.statuses(1)) << r.agent->log();
  auto raw = r.server->recorded("updates_status", 0);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("\"update_summaries\":[]"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("\"reboot_pending\":false"), std::string::npos) << *raw;
  EXPECT_EQ(r.report(0)["updates_available"], 0);
}

TEST(UpdatesE2E, RefreshWhileAQueryRunsIsDropped) {
  Reporter r("slow");
  ASSERT_TRUE(r.ready());
  ASSERT_TRUE(r.agent->waitLog("Using AptPackageManager for updates"));
  // The double takes four seconds; this request arrives while it runs.
  ASSERT_EQ(r.count(), 0);
  EXPECT_TRUE(r.server->request("refresh_updates_status", true).ok);
  ASSERT_TRUE(r.statuses(1)) << r.agent->log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(r.agent->count("Using AptPackageManager for updates"), 1u);
  EXPECT_EQ(r.count(), 1);
}

TEST(UpdatesE2E, IntervalZeroSendsNothing) {
  Reporter r("three", {"--updates-interval", "0s"});
  ASSERT_TRUE(r.ready());
  EXPECT_TRUE(r.server->request("refresh_updates_status", true).ok);
  EXPECT_FALSE(r.statuses(1, 1500));
  EXPECT_EQ(r.agent->count("for updates"), 0u);
}

TEST(UpdatesE2E, FailingSourcesReportTheirError) {
  struct Case {
    std::string mode, error;
  } cases[] = {
      {"fail", "apt-get -s dist-upgrade: exit status 100: E: The package lists or status file could not be parsed or "
               "opened."},
      {"garbage", "apt-get -s dist-upgrade: no upgrade count in the output"},
      {"", "no supported package manager found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Reporter r(c.mode);
    ASSERT_TRUE(r.ready());
    ASSERT_TRUE(r.statuses(1)) << r.agent->log();
    json s = r.report(0);
    EXPECT_EQ(s["error"], c.error) << s.dump();
    EXPECT_TRUE(s["update_summaries"].is_null());
    EXPECT_EQ(s["updates_available"], 0);
    EXPECT_TRUE(r.agent->waitLog("Refreshing OS patch level (pending updates) failed: " + c.error));
  }
}

TEST(UpdatesE2E, HangingSourceBlocksNeitherTheConnectionNorTheStop) {
  Reporter r("hang");
  ASSERT_TRUE(r.ready());
  ASSERT_TRUE(r.agent->waitLog("Using AptPackageManager for updates"));
  // The connection goes on serving while the query hangs.
  Reply reply = r.server->request("refresh_updates_status", true);
  EXPECT_TRUE(reply.ok) << reply.payload;
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid <= 0; ++i) {
    std::ifstream(r.dir.file("apt.pid")) >> pid;
    if (pid <= 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(pid, 0);
  auto status = r.agent->terminate();
  ASSERT_TRUE(status) << "agent did not stop";
  EXPECT_EQ(r.count(), 0);
  // The stop killed the hanging apt-get; nothing of it outlives the agent.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t paren = text.rfind(')');
    gone = !stat || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "apt-get " << pid << " still runs";
}

}  // namespace
}  // namespace kv::agenttest
