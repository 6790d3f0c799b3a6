// Tunnels through the real agent: the Go test server opens channels, the agent connects to loopback targets of the same
// server; TCP integrity, concurrency, ends, refusals, bad targets, and UDP with the gob framing.
#include <gtest/gtest.h>

#include <map>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

// One server and one agent serve all cases of this fixture, so log counts and server totals carry
// over from case to case. A case that needs its own configuration, or that costs the connection,
// has to start its own pair, as the plain TESTs at the end do.
class AgentTunnels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = Server::Start().release();
    ASSERT_TRUE(server_);
    dir_ = new TempDir();
    agent_ = Agent::Start(*server_, *dir_).release();
    ASSERT_EQ(server_->cmd("wait-regs 1 15000"), "ok") << agent_->log();
  }
  static void TearDownTestSuite() {
    // The agent goes before the directory it was started in and before its server. If the set-up
    // stopped early, the remaining pointers are null and delete does nothing.
    delete agent_;
    delete dir_;
    delete server_;
  }
  void TearDown() override {
    // Every case leaves the agent on its first connection, answering.
    EXPECT_TRUE(server_->request("ping", true).ok);
    EXPECT_EQ(server_->stat("conns"), 1) << agent_->log();
  }
  static std::string hostPort(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  inline static Server* server_ = nullptr;
  inline static TempDir* dir_ = nullptr;
  inline static Agent* agent_ = nullptr;
};

TEST_F(AgentTunnels, TcpCarriesEveryByteBothWays) {
  struct Case {
    std::string name;
    int64_t size;
  } cases[] = {{"one byte", 1}, {"64 KiB", 64 << 10}, {"256 MiB", 256ll << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each size, so that its statistics cover this transfer and no other.
    const uint16_t echo = server_->target("echo");
    const std::string id = server_->tunnel(hostPort(echo));
    auto f = Fields(server_->cmd("xfer " + id + " " + std::to_string(c.size)));
    ASSERT_EQ(f.size(), 4u) << f.size();
    ASSERT_EQ(f[0], "ok");
    // f[1] stands for the data sent and f[2] for the data that came back. Together with st[4],
    // what the target itself read, this tells on which leg a difference arose.
    EXPECT_EQ(f[1], f[2]) << "what came back differs from what went out";
    auto st = Fields(server_->cmd("target-stats " + std::to_string(echo)));
    ASSERT_EQ(st.size(), 5u);
    EXPECT_EQ(st[3], std::to_string(c.size));
    EXPECT_EQ(st[4], f[1]) << "the target read other bytes than were sent";
    EXPECT_EQ(server_->cmd("close " + id), "ok");
  }
}

TEST_F(AgentTunnels, HundredStreamsAtOnce) {
  const uint16_t echo = server_->target("echo");
  auto f = Fields(server_->cmd("multi 100 " + hostPort(echo) + " 65536"));
  // The fourth field is optional and is printed as a detail when fewer than 100 streams succeed.
  ASSERT_GE(f.size(), 3u);
  EXPECT_EQ(f[1], "100") << (f.size() > 3 ? f[3] : "");
  auto st = Fields(server_->cmd("target-stats " + std::to_string(echo)));
  EXPECT_EQ(st[1], "100");
  // 100 streams of 65536 bytes make 6553600. The target's total must match exactly, so no stream
  // may be cut short.
  EXPECT_EQ(st[3], std::to_string(100 * 65536));
}

TEST_F(AgentTunnels, TargetClosingFirstClosesTheChannel) {
  const std::string id = server_->tunnel(hostPort(server_->target("source:100000")));
  auto f = Fields(server_->cmd("drain " + id + " 10000"));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1], "100000");
  // The server works out the digest for the same length on its own, so the content is checked as
  // well as the count.
  EXPECT_EQ("ok " + f[2], server_->cmd("digest 100000"));
  // Received is the direction from the target to the channel. Sizes are in decimal units: 100000
  // bytes are shown as 100KB.
  EXPECT_TRUE(agent_->waitLog(": Close (sent 0B received 100KB)")) << agent_->log();
}

TEST_F(AgentTunnels, ChannelClosingFirstClosesTheTarget) {
  const uint16_t echo = server_->target("echo");
  const std::string id = server_->tunnel(hostPort(echo));
  ASSERT_EQ(server_->cmd("write " + id + " " + Hex("hello")), "ok");
  // Reading the echo before the close makes sure that both directions have carried their 5 bytes,
  // which the agent's closing line must show.
  EXPECT_EQ(server_->cmd("read " + id + " 5"), "ok " + Hex("hello"));
  ASSERT_EQ(server_->cmd("close " + id), "ok");
  EXPECT_TRUE(agent_->waitLog(": Close (sent 5B received 5B)")) << agent_->log();
  bool closed = false;
  for (int i = 0; i < 250 && !closed; i++) {
    // Field 2 is the number of connections still open at the target. The close reaches the target
    // some time after the command returns, so it is polled, 250 times at 20ms, about 5 seconds.
    closed = Fields(server_->cmd("target-stats " + std::to_string(echo)))[2] == "0";
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(AgentTunnels, TargetsThatCannotBeServed) {
  struct Case {
    std::string name, extra, logged;
    // Whether the channel opens at all. A bad target is noticed after the opening, so those
    // channels open and then end with 0 bytes. The 200 KiB row is refused at the opening, but its
    // 204800 bytes stay below the 256 KiB packet limit, so the connection survives.
    bool accepted;
  } cases[] = {
      {"unreachable", hostPort(ClosedPort()), "debug: client: tcp conn#", true},
      {"sctp", "127.0.0.1:9/sctp", "error: client: Unsupported protocol sctp for tunnel 127.0.0.1:9", true},
      {"empty", "", "Remote failed (", true},
      {"no port", "127.0.0.1", "Remote failed (", true},
      {"200 KiB", std::string(200 << 10, 'a'), "error: client: Rejecting stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows expect the same "Remote failed (" text, and the log is shared with the other cases.
    // Waiting for one more than before keeps an old line from passing for a new one.
    const size_t before = agent_->count(c.logged);
    auto line = server_->cmd("open tunnel " + Hex(c.extra));
    auto f = Fields(line);
    if (c.accepted) {
      ASSERT_EQ(f.size(), 2u) << line;
      ASSERT_EQ(f[0], "ok");
      auto d = Fields(server_->cmd("drain " + f[1] + " 10000"));
      ASSERT_EQ(d.size(), 4u) << "the channel stays open";
      EXPECT_EQ(d[1], "0");
    } else {
      EXPECT_EQ(f[0], "err") << line;
    }
    EXPECT_TRUE(agent_->waitLog(c.logged, 10s, before + 1)) << agent_->log();
    EXPECT_TRUE(server_->request("ping", true).ok);
  }
  EXPECT_NE(agent_->count("Remote failed ("), 0u);
}

TEST_F(AgentTunnels, UdpPeersGetTheirOwnReplies) {
  const uint16_t port = server_->udpTarget();
  const std::string id = server_->tunnel(hostPort(port) + "/udp");
  const std::map<std::string, std::string> peers = {{"10.0.0.1:1111", "from one"}, {"[fe80::1%eth0]:2222", "from two"}};
  // The second round has to use the sockets of the first: 4 datagrams over 2 sockets in the
  // statistics below.
  for (int round = 0; round < 2; round++) {
    for (const auto& [peer, data] : peers) {
      ASSERT_EQ(server_->cmd("udp-send " + id + " " + peer + " " + Hex(data)), "ok");
    }
    // Replies may come in any order, so they are collected by peer. A reply sent to the wrong
    // peer, or twice to the same one, leaves the map different from peers.
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < peers.size(); i++) {
      auto f = Fields(server_->cmd("udp-recv " + id + " 5000"));
      ASSERT_EQ(f.size(), 3u) << agent_->log();
      got[f[1]] = Unhex(f[2]);
    }
    EXPECT_EQ(got, peers);
  }
  EXPECT_EQ(server_->cmd("udp-target-stats " + std::to_string(port)), "ok 4 2") << "one socket per peer";
  // Silent both ways: the sockets go.
  EXPECT_TRUE(agent_->waitLog("Closing connection for client: 10.0.0.1:1111")) << agent_->log();
  EXPECT_TRUE(agent_->waitLog("Closing connection for client: [fe80::1%eth0]:2222")) << agent_->log();
  ASSERT_EQ(server_->cmd("udp-send " + id + " 10.0.0.1:1111 " + Hex("again")), "ok");
  auto f = Fields(server_->cmd("udp-recv " + id + " 5000"));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(Unhex(f[2]), "again");
  EXPECT_EQ(server_->cmd("udp-target-stats " + std::to_string(port)), "ok 5 3") << "a new socket";
  EXPECT_EQ(server_->cmd("close " + id), "ok");
}

TEST_F(AgentTunnels, BadUdpFramesEndOnlyTheChannel) {
  const uint16_t port = server_->udpTarget();
  struct Case {
    // Hex already, and passed to write as it is, so the raw bytes reach the agent without the
    // framing that udp-send would add.
    std::string name, bytes;
  } cases[] = {
      {"length beyond any frame", "f8ffffffffffffffff"},
      {"undescribed type id", "03ff8200"},
      {"truncated message", "10ff8103010100"},
      {"negative length", "ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four rows log the same message, so each waits for a line beyond those already counted.
    const size_t before = agent_->count("error: client: udp#");
    const std::string id = server_->tunnel(hostPort(port) + "/udp");
    ASSERT_EQ(server_->cmd("write " + id + " " + c.bytes), "ok");
    // The agent may end the channel before our EOF goes out.
    (void)server_->cmd("eof " + id);
    auto d = Fields(server_->cmd("drain " + id + " 10000"));
    EXPECT_EQ(d.size(), 4u) << "the channel stays open";
    EXPECT_TRUE(agent_->waitLog("error: client: udp#" + hostPort(port) + ": Error with UDP: ", 10s, before + 1))
        << agent_->log();
    EXPECT_TRUE(server_->request("ping", true).ok);
  }
}

TEST(AgentTunnelPolicy, RefusedTargetGetsReasonOneAndTheMessage) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  TempDir dir;
  auto agent = Agent::Start(*server, dir, Agent::Options().Config("[client]\ntunnel_allowed = [\"10.0.0.0/8\"]\n"));
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  // 1 is the SSH reason code for an opening that is administratively prohibited. The message comes
  // back as hex and must match in full.
  EXPECT_EQ(server->cmd("open tunnel " + Hex("127.0.0.1:22")),
            "err reject 1 " + Hex("not allowed with \"tunnel_allowed\" config"));
  EXPECT_TRUE(
      agent->waitLog("error: client: Rejecting stream to \"127.0.0.1:22\" "
                     "based on \"tunnel_allowed\" config: [10.0.0.0/8]"))
      << agent->log();
  EXPECT_TRUE(server->request("ping", true).ok);
}

TEST(AgentTunnelLimits, MegabytesOfExtraDataCostTheConnectionNotTheAgent) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  TempDir dir;
  auto agent = Agent::Start(*server, dir);
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  // Beyond the largest SSH packet the agent reads (as OpenSSH, 256 KiB): a protocol error that ends the connection; the
  // agent connects and registers again.
  auto line = server->cmd("open tunnel " + Hex(std::string(2 << 20, 'a')));
  EXPECT_EQ(line.rfind("err", 0), 0u) << line;
  EXPECT_EQ(server->cmd("wait-regs 2 15000"), "ok") << agent->log();
  EXPECT_TRUE(server->request("ping", true).ok);
}

}  // namespace
}  // namespace kv::agenttest
