// The transport of the real agent against the Go test server: ws and wss, the fingerprint check, a refused password, an
// upgrade answered with 200 with and without a proxy's Via.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

// The certificate is signed with its own key, so one file can serve both as the server's
// certificate and as the root the agent trusts. It needs the openssl program on the path. The
// program's output is thrown away, so a failure is seen just as false.
bool MakeCert(const TempDir& dir) {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt "
      "ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
      dir.file("localhost.key") + " -out " + dir.file("localhost.pem") +
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost "
      ">/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(AgentTransport, RegistersOverWsAndWss) {
  TempDir certs;
  ASSERT_TRUE(MakeCert(certs));
  struct Case {
    std::string name;
    std::vector<std::string> serverArgs;
    std::vector<std::string> env;
  } cases[] = {
      {"ws", {}, {}},
      {"wss",
       {"-tls-cert=" + certs.file("localhost.pem"), "-tls-key=" + certs.file("localhost.key")},
       {"SSL_CERT_FILE=" + certs.file("localhost.pem")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server::Start(c.serverArgs);
    ASSERT_TRUE(server);
    // Adding 3 takes in "://": 5 characters for ws, 6 for wss. This shows that the TLS options did
    // change the scheme, so that the second row does not test plain ws again.
    EXPECT_EQ(server->url().substr(0, c.name.size() + 3), c.name + "://");
    TempDir dir;
    // In the wss row the environment points SSL_CERT_FILE at the certificate made above; the ws
    // row adds nothing.
    auto agent = Agent::Start(*server, dir, Agent::Options().Env(c.env));
    EXPECT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
    EXPECT_TRUE(agent->waitLog("info: client: Connected to 127.0.0.1:" + std::to_string(server->port()) + " within"));
    EXPECT_EQ(server->cmd("last-upgrade Sec-Websocket-Protocol"), "ok " + Hex("kivet-v1"));
    EXPECT_EQ(server->request("ping", true).ok, true);
  }
}

TEST(AgentTransport, FingerprintIsAPrefixCheckedByteWise) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const std::string fp = server->fingerprint();
  // 16 pairs of hex digits and the 15 colons between them: 32 + 15 = 47.
  ASSERT_EQ(fp.size(), 47u);
  std::string upper = fp;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string wrong = fp;
  // Picks a digit that differs from the real one, whatever that is, so the row cannot match by
  // chance.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    // Five pairs and the 4 colons between them make 14 characters, so that prefix ends on a whole
    // pair. The upper-case row expects a refusal unless the fingerprint has no letters, since both
    // strings are then the same. The last row holds the whole fingerprint and more, and is no
    // prefix of it.
    std::string name, configured;
    bool accepted;
  } cases[] = {
      {"empty", "", true},
      {"full", fp, true},
      {"first five pairs", fp.substr(0, 14), true},
      {"wrong first digit", wrong, false},
      {"upper case", upper, upper == fp},
      {"longer than the fingerprint", fp + ":00", false},
  };
  // Counts the accepted rows. The server's total runs on through the loop, so each accepted row
  // waits for the next number, and the equality at the end shows that no refused agent registered.
  int regs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args{"--max-retry-count", "0"};
    if (!c.configured.empty()) args.insert(args.end(), {"--fingerprint", c.configured});
    auto agent = Agent::Start(*server, dir, Agent::Options().Args(args).NoFingerprint());
    if (c.accepted) {
      EXPECT_EQ(server->cmd("wait-regs " + std::to_string(++regs) + " 15000"), "ok") << agent->log();
      EXPECT_TRUE(agent->waitLog("Server's full fingerprint " + fp));
    } else {
      // With a retry limit of 0 the first refusal ends the agent, so the wait for its exit is
      // short.
      EXPECT_EQ(agent->waitExit(), 0) << agent->log();
      EXPECT_NE(agent->count("error: client: connection error: "), 0u) << agent->log();
      EXPECT_NE(agent->count("invalid fingerprint (" + fp + ")"), 0u) << agent->log();
      EXPECT_EQ(agent->count("Server's full fingerprint"), 0u);
      EXPECT_EQ(agent->count("connection error: max retries exceeded"), 1u);
    }
  }
  EXPECT_EQ(server->stat("regs"), regs);
}

TEST(AgentTransport, WrongPasswordLogsAuthenticationFailed) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  TempDir dir;
  auto agent = Agent::Start(*server, dir, Agent::Options().Auth("kivet:wrong").Args({"--max-retry-count", "0"}));
  EXPECT_EQ(agent->waitExit(), 0) << agent->log();
  EXPECT_EQ(agent->count("error: client: Authentication failed\n"), 1u) << agent->log();
  EXPECT_NE(agent->count("unable to authenticate"), 0u);
  // The search covers the whole log, so the password must be a word that no log message contains.
  EXPECT_EQ(agent->count("wrong"), 0u) << "the password reached the log";
  // One failure: the agent must not offer the password a second time.
  EXPECT_EQ(server->stat("auth-failures"), 1);
  EXPECT_EQ(server->stat("regs"), 0);
}

TEST(AgentTransport, UpgradeAnsweredWith200GetsTheHintsAndNamesTheProxy) {
  // "tranparent" is spelled this way in the text the agent is expected to log. Changing it here
  // alone would bring the count below to 0.
  const std::string hint =
      "websocket: bad handshake - Server maybe busy. Also check your client "
      "credentials AND check for tranparent "
      "proxies";
  struct Case {
    std::string name, via;
  } cases[] = {
      {"no proxy", ""},
      {"transparent proxy", "1.1 squidgy.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-upgrade-status=200"};
    // The header is set in the second row alone. The first row thus shows that the hints come
    // without any proxy, and that none is named then.
    if (!c.via.empty()) args.push_back("-via=" + c.via);
    auto server = Server::Start(args);
    ASSERT_TRUE(server);
    TempDir dir;
    auto agent = Agent::Start(*server, dir, Agent::Options().Args({"--max-retry-count", "0"}));
    EXPECT_EQ(agent->waitExit(), 0) << agent->log();
    EXPECT_EQ(agent->count("error: client: connection error: " + hint + "\n"), 1u) << agent->log();
    EXPECT_EQ(server->stat("heads"), 1) << "the proxy detection sends one HEAD request";
    const std::string named = "error: client: A transparent proxy '" + c.via + "' seems to interfere your connection";
    EXPECT_EQ(agent->count(named), c.via.empty() ? 0u : 1u) << agent->log();
    EXPECT_EQ(agent->count("headers collected while detecting proxy: "), 1u);
  }
}

}  // namespace
}  // namespace kv::agenttest
