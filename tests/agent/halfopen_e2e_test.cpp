// Half-open connections: the agent reaches the Go test server through a relay that freezes the connection it carries
// (no byte passes either way, nothing is closed). The agent must notice within its time limits, give the connection
// up and register again over a new one, during registration and during a tunnel transfer.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "tests/agent/harness.h"
#include "tests/support/relay.h"
#include "tests/support/tcp_stream.h"

namespace kv::agenttest {
namespace {

using kv::testing::Relay;
using Clock = std::chrono::steady_clock;

std::string HostPort(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Whatever arrives on the stream within the limit, up to n bytes.
std::string ReadWithin(kv::testing::TcpStream& s, size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{s.fd(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    uint8_t buf[256];
    auto r = s.read(buf, std::min(sizeof buf, n - got.size()));
    if (!r.ok()) {
      got += "<" + r.error().text() + ">";
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), r.value());
  }
  return got;
}

std::string Echoed(kv::testing::TcpStream& s, const std::string& text, std::chrono::milliseconds limit = 5s) {
  auto w = s.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!w.ok()) return "<" + w.error().text() + ">";
  return ReadWithin(s, text.size(), limit);
}

TEST(HalfOpenRelay, FreezeHoldsTheOpenConnectionsAndForwardsNewOnes) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const uint16_t echo = server->target("echo");
  auto relay = Relay::Start(echo);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  auto before = kv::testing::DialTcp("127.0.0.1", (*relay)->port());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(Echoed(**before, "before"), "before");

  ASSERT_TRUE((*relay)->freeze());
  EXPECT_EQ(Echoed(**before, "frozen", 500ms), "") << "neither bytes nor an end pass a frozen connection";
  auto after = kv::testing::DialTcp("127.0.0.1", (*relay)->port());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(Echoed(**after, "after"), "after");
  EXPECT_EQ((*relay)->accepted(), 2);
  // Both connections are still open at the target, and it never saw the frozen bytes.
  auto st = Fields(server->cmd("target-stats " + std::to_string(echo)));
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[1], "2");
  EXPECT_EQ(st[2], "2");
  EXPECT_EQ(st[3], std::to_string(std::string("beforeafter").size()));
}

// The Go test server, a relay in front of it and an agent that dials the relay.
struct FrozenPath {
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Agent> agent;

  // serverCommands run before the agent starts.
  ::testing::AssertionResult start(Agent::Options opts, std::vector<std::string> serverCommands = {}) {
    server = Server::Start();
    if (!server) return ::testing::AssertionFailure() << "the test server did not start";
    for (const auto& c : serverCommands) {
      if (auto a = server->cmd(c); a != "ok") return ::testing::AssertionFailure() << c << ": " << a;
    }
    auto r = Relay::Start(server->port());
    if (!r.ok()) return ::testing::AssertionFailure() << r.error().text();
    relay = std::move(r).value();
    agent = Agent::Start("ws://" + HostPort(relay->port()), server->fingerprint(), dir, std::move(opts));
    if (!agent) return ::testing::AssertionFailure() << "the agent did not start";
    return ::testing::AssertionSuccess();
  }
};

// Three sends with a 3 s limit each, the pauses and the reconnection: well within this unless something hangs. Below
// the test server's own limit for one control command.
constexpr auto kRecovery = 45s;

TEST(AgentHalfOpen, RegistrationOverAFrozenPathIsGivenUpAndMadeAgain) {
  FrozenPath p;
  // The first answer comes late enough for the path to freeze before it passes.
  ASSERT_TRUE(p.start(Agent::Options(), {"reg late 1500 1"}));
  ASSERT_TRUE(p.agent->waitLog("info: client: Sending connection request.")) << p.agent->log();
  ASSERT_TRUE(p.relay->freeze());
  const auto frozen = Clock::now();

  const std::string timeout = "conn.SendRequest(new_connection), timeout 3s exceeded";
  ASSERT_TRUE(p.agent->waitLog("info: client: Retrying in ", kRecovery)) << p.agent->log();
  const double gaveUp = SecondsSince(frozen);
  // The late answer went into the frozen path and counts at the server; the next one comes over a new connection.
  ASSERT_EQ(p.server->cmd("wait-regs 2 " + std::to_string(kRecovery / 1ms)), "ok") << p.agent->log();
  ASSERT_TRUE(p.agent->waitLog("info: client: Connected to ")) << p.agent->log();
  const double registered = SecondsSince(frozen);

  EXPECT_EQ(p.agent->count("error: client: connection request err = " + timeout), 1u) << p.agent->log();
  EXPECT_EQ(p.agent->count("error: client: connection error: " + timeout), 1u) << p.agent->log();
  EXPECT_EQ(p.agent->count("info: client: Connected to "), 1u) << "the answer passed the frozen path";
  EXPECT_EQ(p.relay->accepted(), 2);
  EXPECT_TRUE(p.server->request("ping", true).ok);
  std::cout << "frozen registration: given up after " << gaveUp << " s, registered again after " << registered
            << " s\n";
}

TEST(AgentHalfOpen, TransferOverAFrozenPathIsEndedByTheKeepAlive) {
  FrozenPath p;
  ASSERT_TRUE(
      p.start(Agent::Options().Args({"--keepalive", "1s"}).Config("[connection]\nkeep_alive_timeout = \"1s\"\n")));
  ASSERT_EQ(p.server->cmd("wait-regs 1 15000"), "ok") << p.agent->log();
  const uint16_t sink = p.server->target("sink");
  const std::string id = p.server->tunnel(HostPort(sink));
  ASSERT_EQ(p.server->cmd("source " + id + " " + std::to_string(int64_t{1} << 40)), "ok");
  bool flowing = false;
  for (auto until = Clock::now() + 10s; !flowing && Clock::now() < until;) {
    auto st = Fields(p.server->cmd("target-stats " + std::to_string(sink)));
    flowing = st.size() == 5 && st[3] != "0";
    if (!flowing) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(flowing) << p.agent->log();

  ASSERT_TRUE(p.relay->freeze());
  const auto frozen = Clock::now();
  ASSERT_TRUE(p.agent->waitLog("error: client: Failed to send keepalive (client to server ping): "
                               "conn.SendRequest(ping), timeout 1s exceeded",
                               kRecovery))
      << p.agent->log();
  const double detected = SecondsSince(frozen);
  ASSERT_EQ(p.server->cmd("wait-regs 2 " + std::to_string(kRecovery / 1ms)), "ok") << p.agent->log();
  const double registered = SecondsSince(frozen);
  EXPECT_EQ(p.relay->accepted(), 2);

  // The new connection carries tunnels again.
  const std::string again = p.server->tunnel(HostPort(p.server->target("echo")));
  auto f = Fields(p.server->cmd("xfer " + again + " 65536"));
  ASSERT_EQ(f.size(), 4u) << p.agent->log();
  EXPECT_EQ(f[1], f[2]);
  std::cout << "frozen transfer: keep-alive failure after " << detected << " s, registered again after "
            << registered << " s\n";
}

}  // namespace
}  // namespace kv::agenttest
