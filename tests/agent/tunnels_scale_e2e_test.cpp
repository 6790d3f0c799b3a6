// Many tunnel streams through the real agent at once: thousands of idle streams opened and
// closed, a stuck target beside busy streams, the server closing streams en masse while data
// flows, the connection dropping under thousands of streams, and thousands of UDP peers. Nothing may be left behind:
// threads, descriptors and resident memory come back.
#include <gtest/gtest.h>

#include <filesystem>
#include <climits>
#include <fstream>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

// Idle streams of the open/close and drop cases; the benchmark (bench/tunnel_scale.sh) runs
// 10,000, which takes a two-core machine long enough that the test keeps to fewer.
constexpr int kIdleStreams = 3000;

// Under a sanitizer the agent's memory is the sanitizer's, and it runs threads of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Usage {
  long threads = 0, fds = 0, rssKb = 0;
};

Usage usage(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "Threads:") status >> u.threads;
    if (key == "VmRSS:") status >> u.rssKb;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    u.fds++;
  return u;
}

std::string hostPort(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class AgentTunnelScale : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::Start();
    ASSERT_TRUE(server_);
    agent_ = Agent::Start(*server_, dir_);
    ASSERT_EQ(server_->cmd("wait-regs 1 15000"), "ok") << agent_->log();
    echo_ = server_->target("echo");
  }
  // Opens n streams to the echo target and waits until the agent connected them all; the group.
  std::string openStreams(int n) {
    auto f = Fields(server_->cmd("group-open " + std::to_string(n) + " " + hostPort(echo_)));
    EXPECT_EQ(f.size(), 3u) << (f.empty() ? "" : f[0]);
    EXPECT_EQ(server_->cmd("target-wait " + std::to_string(echo_) + " " + std::to_string(n) + " 60000"), "ok");
    return f.size() == 3 ? f[1] : "";
  }
  void closeGroup(const std::string& g) {
    auto f = Fields(server_->cmd("group-close " + g));
    EXPECT_EQ(f.size(), 2u) << (f.empty() ? "" : f[0]);
  }
  // After the streams ended: the agent's threads and descriptors as before, its memory within
  // a few MB; the loop outlives the last stream by a moment, and then takes its memory along.
  void expectBack(const Usage& before) {
    Usage now;
    const long rssLimit = kSanitized ? LONG_MAX : before.rssKb + 8192;
    for (int i = 0; i < 100; i++) {
      now = usage(agent_->pid());
      if (now.threads <= before.threads && now.fds == before.fds && now.rssKb < rssLimit) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(now.threads, before.threads);
    EXPECT_EQ(now.fds, before.fds);
    EXPECT_LT(now.rssKb, rssLimit) << "resident memory stayed";
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Agent> agent_;
  uint16_t echo_ = 0;
};

TEST_F(AgentTunnelScale, IdleStreamsOpenedAndClosedTwice) {
  const Usage before = usage(agent_->pid());
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    const std::string g = openStreams(kIdleStreams);
    const Usage open = usage(agent_->pid());
    EXPECT_LE(open.threads, before.threads + 1) << "the connection's loop, and no thread per stream";
    EXPECT_LE(open.fds, before.fds + kIdleStreams + 4);
    closeGroup(g);
    EXPECT_EQ(server_->cmd("target-wait " + std::to_string(echo_) + " 0 30000"), "ok");
    expectBack(before);
  }
  EXPECT_TRUE(agent_->waitLog("[0/" + std::to_string(2 * kIdleStreams) + "]: Close (sent 0B received 0B)"))
      << "every stream logged its end";
  EXPECT_TRUE(server_->request("ping", true).ok);
}

TEST_F(AgentTunnelScale, TargetThatNeverReadsHoldsBackOnlyItsStream) {
  const std::string stuck = server_->tunnel(hostPort(server_->target("stall")));
  ASSERT_EQ(server_->cmd("source " + stuck + " " + std::to_string(1ll << 40)), "ok");
  auto f = Fields(server_->cmd("multi 20 " + hostPort(echo_) + " " + std::to_string(8 << 20)));
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[1], "20") << (f.size() > 3 ? f[3] : "");
  // The stuck stream took its window and the socket buffers, nothing more.
  auto w = Fields(server_->cmd("written " + stuck));
  ASSERT_EQ(w.size(), 2u);
  EXPECT_LT(std::stoll(w[1]), 48ll << 20);
  EXPECT_EQ(server_->cmd("close " + stuck), "ok");
  EXPECT_TRUE(server_->request("ping", true).ok);
}

TEST_F(AgentTunnelScale, ServerClosesThousandStreamsWhileDataFlows) {
  const size_t closesBefore = agent_->count(": Close (sent ");
  const std::string g = openStreams(1000);
  ASSERT_EQ(server_->cmd("group-flow " + g), "ok");
  std::this_thread::sleep_for(300ms);
  closeGroup(g);
  EXPECT_EQ(server_->cmd("group-ended " + g + " 30000"), "ok");
  EXPECT_EQ(server_->cmd("target-wait " + std::to_string(echo_) + " 0 30000"), "ok");
  EXPECT_TRUE(agent_->waitLog(": Close (sent ", 30s, closesBefore + 1000)) << "each stream logged its end";
  EXPECT_TRUE(server_->request("ping", true).ok);
  EXPECT_EQ(server_->stat("conns"), 1) << "the connection stayed";
}

TEST_F(AgentTunnelScale, ConnectionDropWithThousandsOfStreamsEndsThemAll) {
  const Usage before = usage(agent_->pid());
  openStreams(kIdleStreams);
  ASSERT_EQ(server_->cmd("close-conn"), "ok");
  EXPECT_EQ(server_->cmd("target-wait " + std::to_string(echo_) + " 0 30000"), "ok");
  ASSERT_EQ(server_->cmd("wait-regs 2 30000"), "ok") << "the agent connects again";
  // The new connection starts its loop with its first stream; until then none runs.
  expectBack(before);
  const std::string g = openStreams(10);
  closeGroup(g);
  EXPECT_TRUE(server_->request("ping", true).ok);
}

TEST_F(AgentTunnelScale, ThousandsOfUdpPeersOnOneTunnelShareTheLoop) {
  constexpr int kPeers = 5000;
  const Usage before = usage(agent_->pid());
  const std::string id = server_->tunnel(hostPort(server_->udpTarget()) + "/udp");
  const size_t closedBefore = agent_->count("Closing connection for client: ");
  ASSERT_EQ(server_->cmd("udp-peers " + id + " " + std::to_string(kPeers) + " 30000"),
            "ok " + std::to_string(kPeers)) << "every peer answered";
  const Usage busy = usage(agent_->pid());
  // The loop, the channel's reader and its sender: none per peer.
  EXPECT_LE(busy.threads, before.threads + 3);
  EXPECT_LE(busy.fds, before.fds + kPeers + 4);
  // Silent after their reply: every peer's socket goes (the test timing's idle time is 500 ms).
  EXPECT_TRUE(agent_->waitLog("Closing connection for client: ", 30s, closedBefore + kPeers));
  EXPECT_EQ(server_->cmd("close " + id), "ok");
  expectBack(before);
  EXPECT_TRUE(server_->request("ping", true).ok);
}

}  // namespace
}  // namespace kv::agenttest
