// The real agent against servers that go silent, drip or reset in one phase of a connection attempt: every attempt
// ends within its bound and the loop backs off and tries again; SIGTERM ends the agent while it waits in that phase; a
// fallback connection that drops while the switch-back probe hangs on the main server is followed by a new attempt.
#include <gtest/gtest.h>
#include <signal.h>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kTrying = "info: client: Trying to connect to ";
const std::string kError = "error: client: connection error: ";
const std::string kRetrying = "info: client: Retrying in ";
const std::string kHandshaking = "debug: client: Handshaking...";
const std::string kLoopAttempt = "debug: client: conn loop attempt = ";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The connection loop's steps in the log, one letter each: T an attempt starts, E its error, R the back-off.
std::string Steps(const std::string& log) {
  std::istringstream in(log);
  std::string steps;
  for (std::string line; std::getline(in, line);) {
    if (line.find(kTrying) != std::string::npos) steps += 'T';
    if (line.find(kError) != std::string::npos) steps += 'E';
    if (line.find(kRetrying) != std::string::npos) steps += 'R';
  }
  return steps;
}

// When the log held text n times (polled), or nothing once the limit passed.
std::optional<Clock::time_point> SeenAt(const Agent& agent, const std::string& text, size_t n,
                                        std::chrono::milliseconds limit) {
  if (!agent.waitLog(text, limit, n)) return std::nullopt;
  return Clock::now();
}

// Runs body(case, report line) for every case at once, each on its own thread with its own server and agents, then
// prints the report lines in table order.
template <typename Case, typename Body>
void RunInParallel(const std::vector<Case>& cases, Body body) {
  std::vector<std::string> lines(cases.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < cases.size(); i++) {
      threads.emplace_back([&, i] {
        SCOPED_TRACE(cases[i].name());
        body(cases[i], lines[i]);
      });
    }
  }
  for (const auto& l : lines) std::cout << l << "\n";
}

struct HostileCase {
  std::string mode;   // of the test server
  bool tls;           // wss: a mode before the upgrade holds the TLS handshake
  bool proxy;         // the server plays an HTTP CONNECT proxy in front of an address nobody serves
  std::string phase;  // the agent's log line once it waits in the phase the server holds ("": it fails at once)
  bool closeSeen;     // the server notices a close at once (a drip only at its next write)
  std::string name() const { return mode + (tls ? " wss" : ""); }
};

// A server in the case's mode, and the agent's target and options for it with that dial bound.
struct HostileSetup {
  std::unique_ptr<Server> server;
  std::string url;
  Agent::Options opts;

  HostileSetup(const HostileCase& c, const TempDir& certs, const std::string& bound) {
    std::vector<std::string> args{"-hostile=" + c.mode};
    opts.env = {"KIVET_TEST_DIAL_TIMEOUT=" + bound};
    if (c.tls) {
      args.insert(args.end(), {"-tls-cert=" + certs.file("localhost.pem"), "-tls-key=" + certs.file("localhost.key")});
      opts.env.push_back("SSL_CERT_FILE=" + certs.file("localhost.pem"));
    }
    server = Server::Start(args);
    if (!server) return;
    url = server->url();
    if (c.proxy) {
      url = "ws://127.0.0.1:" + std::to_string(ClosedPort());
      opts.args = {"--proxy", "http://127.0.0.1:" + std::to_string(server->port())};
    }
  }
  std::unique_ptr<Agent> start(const TempDir& dir) const { return Agent::Start(url, server->fingerprint(), dir, opts); }
};

void BoundedAndTerminable(const HostileCase& c, const TempDir& certs, std::string& report) {
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << "hostile " << std::left << std::setw(19) << c.name();
  report = line.str() + "did not finish";

  // Bounded: each attempt gives up within 2 s, backs off and starts the next one.
  {
    HostileSetup setup(c, certs, "2s");
    auto& server = setup.server;
    ASSERT_TRUE(server);
    TempDir dir;
    auto agent = setup.start(dir);
    ASSERT_TRUE(agent);
    std::vector<Clock::time_point> starts;
    for (size_t n = 1; n <= 3; n++) {
      auto at = SeenAt(*agent, kTrying, n, 30s);
      ASSERT_TRUE(at) << "attempt " << n << " never started\n" << agent->log();
      starts.push_back(*at);
    }
    EXPECT_EQ(Steps(agent->log()).substr(0, 7), "TERTERT") << agent->log();
    // Every attempt got as far as the phase the server holds, so the bound ended that phase and nothing before it.
    EXPECT_EQ(server->cmd("hostile-wait 3 5000"), "ok") << agent->log();
    // An attempt given up leaves no connection behind.
    if (c.closeSeen) {
      EXPECT_EQ(server->cmd("hostile-open 1 5000"), "ok") << agent->log();
    }
    EXPECT_FALSE(agent->waitExit(0ms)) << agent->log();
    EXPECT_EQ(agent->count("connectionLoop finished"), 0u) << agent->log();
    line << "next attempt after " << Seconds(starts[1] - starts[0]) << " s, " << Seconds(starts[2] - starts[1])
         << " s; ";
  }

  // Terminable: with a bound of a minute the agent still waits in the phase when SIGTERM comes.
  HostileSetup setup(c, certs, "60s");
  auto& server = setup.server;
  ASSERT_TRUE(server);
  TempDir dir;
  auto agent = setup.start(dir);
  ASSERT_TRUE(agent);
  ASSERT_EQ(server->cmd("hostile-wait 1 15000"), "ok") << agent->log();
  if (!c.phase.empty()) {
    ASSERT_TRUE(agent->waitLog(c.phase)) << agent->log();
  }
  std::this_thread::sleep_for(300ms);
  if (!c.phase.empty()) {
    ASSERT_EQ(agent->count(kError), 0u) << "the attempt did not wait\n" << agent->log();
  }
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  auto status = agent->waitExit(10s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM\n" << agent->log();
  EXPECT_EQ(*status, 1) << agent->log();
  line << "SIGTERM to exit " << Seconds(took) << " s";
  report = line.str();
}

TEST(HostileServer, EveryPhaseIsBoundedAndEndsOnSigterm) {
  TempDir certs;
  ASSERT_TRUE(MakeLocalhostCert(certs));
  const std::vector<HostileCase> cases = {
      {"silent-tcp", false, false, kTrying, true},
      {"silent-tcp", true, false, kTrying, true},
      {"silent-upgrade", false, false, kHandshaking, true},
      {"ident-stop", false, false, kHandshaking, true},
      {"kex-stop", false, false, kHandshaking, true},
      {"trickle", false, false, kHandshaking, false},
      {"reset-upgrade", false, false, "", true},
      {"proxy-silent", false, true, kTrying, true},
  };
  RunInParallel(cases, [&](const HostileCase& c, std::string& report) { BoundedAndTerminable(c, certs, report); });
}

struct SwitchbackCase {
  std::string mode;  // of the main server once the agent sits on the fallback
  std::string name() const { return mode; }
};

void DropWhileProbeHangs(const SwitchbackCase& c, std::string& report) {
  report = "switch-back " + c.mode + ": did not finish";
  // One host key for both, so one fingerprint serves.
  auto main = Server::Start({"-key-seed=pair"});
  auto fallback = Server::Start({"-key-seed=pair"});
  ASSERT_TRUE(main && fallback);
  // Down at first, so the first attempt moves on to the fallback at once.
  ASSERT_EQ(main->cmd("listener down"), "ok");
  ASSERT_EQ(main->cmd("hostile " + c.mode), "ok");
  TempDir dir;
  auto agent = Agent::Start(*main, dir,
                            Agent::Options()
                                .Args({"--fallback-server", fallback->url(), "--server-switchback-interval", "300ms"})
                                .Env({"KIVET_TEST_DIAL_TIMEOUT=60s"}));
  ASSERT_TRUE(agent);
  ASSERT_EQ(fallback->cmd("wait-regs 1 15000"), "ok") << agent->log();
  ASSERT_EQ(main->cmd("listener up"), "ok");
  // The next probe of the main server now hangs in the hostile phase.
  ASSERT_EQ(main->cmd("hostile-wait 1 15000"), "ok") << agent->log();
  std::this_thread::sleep_for(300ms);
  const size_t attempts = agent->count(kLoopAttempt);

  const auto dropped = Clock::now();
  ASSERT_EQ(fallback->cmd("close-conn"), "ok");
  // A loop that waited for the probe would start again only when its minute is over.
  auto next = SeenAt(*agent, kLoopAttempt, attempts + 1, 15s);
  ASSERT_TRUE(next) << "no new attempt within 15 s\n" << agent->log();
  const double took = Seconds(*next - dropped);
  EXPECT_LT(took, 10.0) << "the loop waited for the probe\n" << agent->log();
  // The next attempt hangs on the main server too; the probe's connection is gone.
  EXPECT_EQ(main->cmd("hostile-wait 2 15000"), "ok") << agent->log();
  EXPECT_EQ(main->cmd("hostile-open 1 5000"), "ok") << "the probe outlived the fallback connection";
  std::ostringstream line;
  line << std::fixed << std::setprecision(2) << "switch-back " << std::left << std::setw(15) << c.mode
       << "next attempt " << took << " s after the fallback dropped";
  report = line.str();
}

TEST(HostileServer, FallbackDropDuringHungProbeStartsTheNextAttempt) {
  const std::vector<SwitchbackCase> cases = {{"silent-tcp"}, {"silent-upgrade"}, {"kex-stop"}};
  RunInParallel(cases, DropWhileProbeHangs);
}

}  // namespace
}  // namespace kv::agenttest
