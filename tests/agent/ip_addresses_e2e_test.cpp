// The external-address reporter of the real agent against the Go test server, which also
// serves the address service on 127.0.0.1 and ::1 under one test name: the two families'
// answers, nothing sent while unchanged (also across a reconnection), failing, slow, garbled,
// huge and looping answers, and the reporter switched off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using nlohmann::json;

// The constructor returns at the first setup step that fails and leaves agent null, which ready()
// turns into false. A test therefore asserts ready() first, because the other helpers use server
// unchecked. Members are destroyed in reverse order: the agent goes before the server, and the
// directory with their files goes last.
struct Addresses {
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  std::string url;

  // v4, v6: the service's modes (see reporters.go); resolve: what the test name stands for.
  // tls: the service speaks HTTPS with a certificate for "localhost", trusted when tls is "trusted".
  Addresses(const std::string& v4, const std::string& v6, int version = 1, std::string apiURL = "",
            int refreshMin = 1, const std::string& resolve = "127.0.0.1,::1", const std::string& tls = "") {
    server = Server::Start();
    if (!server) return;
    std::string name = "ipsvc.test", start = "ipsvc-start";
    std::vector<std::string> env;
    if (!tls.empty()) {
      if (!MakeLocalhostCert(dir)) return;
      // The certificate is made for localhost, so the service has to be addressed by that name;
      // with ipsvc.test the trusted case would fail on the name.
      name = "localhost";
      start += " " + dir.file("localhost.pem") + " " + dir.file("localhost.key");
      // Any other non-empty value, such as "untrusted", still gives an HTTPS service, but the
      // agent is not told of its certificate.
      if (tls == "trusted") env.push_back("SSL_CERT_FILE=" + dir.file("localhost.pem"));
    }
    env.push_back("KIVET_TEST_RESOLVE=" + name + "=" + resolve);
    // The reply is "ok" and the port. The URL can be put together only now, which is why callers
    // ask for it with the word "default".
    auto f = Fields(server->cmd(start));
    if (f.size() != 2 || f[0] != "ok") return;
    url = (tls.empty() ? "http://" : "https://") + name + ":" + f[1] + "/ip";
    // An empty apiURL passes through unchanged and reaches the configuration as '', the setting
    // that disables fetching.
    if (apiURL == "default") apiURL = url;
    // The modes and the announced version are set before the agent starts, so its first
    // registration and its first check already meet them.
    if (server->cmd("ipsvc v4 " + v4) != "ok" || server->cmd("ipsvc v6 " + v6) != "ok" ||
        server->cmd("ip-version " + std::to_string(version)) != "ok") {
      return;
    }
    std::string config = "[client]\nip_api_url = '" + apiURL + "'\nip_refresh_min = " + std::to_string(refreshMin) +
                         "\n[monitoring]\nenabled = false\n";
    agent = Agent::Start(*server, dir,
                         Agent::Options()
                             .Config(config)
                             .Args({"--updates-interval", "0s"})
                             .Env(env));
  }
  // Registrations are counted from the server's start, so after one dropped connection ready(2)
  // waits for the agent's return.
  bool ready(int regs = 1) { return agent && server->cmd("wait-regs " + std::to_string(regs) + " 15000") == "ok"; }
  // n is the total since the start, not the number of further reports: after one report, sent(2)
  // waits for the next.
  bool sent(int n, int ms = 15000) {
    return server->cmd("wait-greqs ip_addresses " + std::to_string(n) + " " + std::to_string(ms)) == "ok";
  }
  int count() { return std::stoi(Fields(server->cmd("greqs ip_addresses")).at(1)); }
  // "v4", "v6" or "ua": the service's hits.
  int hits(const std::string& what) {
    for (const auto& f : Fields(server->cmd("ipsvc-stats"))) {
      // For "v4" a field such as "v4=12" matches, and the text from position 3 on gives 12.
      if (f.starts_with(what + "=")) return std::stoi(f.substr(what.size() + 1));
    }
    // With -1 for a missing field, a test that expects 0 hits fails instead of passing by
    // accident.
    return -1;
  }
  // Until the service has been asked n more times over IPv4.
  bool checks(int n) {
    // The target counts from the present number of hits, so the helper can be used again later in
    // a test: with 4 hits so far, checks(3) waits for 7.
    int want = hits("v4") + n;
    // 750 pauses of 20 ms give the service at least 15 s.
    for (int i = 0; i < 750; ++i) {
      if (hits("v4") >= want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  json report(int i) {
    auto f = Fields(server->cmd("report ip_addresses " + std::to_string(i)));
    // A report that cannot be fetched comes back as an object holding the reason, so the caller's
    // comparisons fail rather than the parser throwing.
    if (f.size() != 2 || f[0] != "ok") return json{{"decode", f.size() > 1 ? f[1] : "none"}};
    return json::parse(Unhex(f[1]));
  }
};

TEST(IPAddressesE2E, SendsBothFamiliesOnceWhileUnchangedAlsoAcrossAReconnection) {
  Addresses a("ip:192.0.2.1", "ip:2001:db8::1", 1, "default");
  ASSERT_TRUE(a.ready()) << (a.agent ? a.agent->log() : "no agent");
  ASSERT_TRUE(a.sent(1)) << a.agent->log();
  json r = a.report(0);
  EXPECT_EQ(r["ipv4"], "192.0.2.1");
  EXPECT_EQ(r["ipv6"], "2001:db8::1");
  EXPECT_EQ(r["updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(r["error"], "");
  // The raw bytes are compared as well, since the parsed form would hide a change in key order or
  // spacing.
  auto raw = a.server->recorded("ip_addresses", 0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"ipv4":"192.0.2.1","ipv6":"2001:db8::1","updated_at":"0001-01-01T00:00:00Z","error":""})");
  EXPECT_TRUE(a.agent->waitLog("Will fetch external IP addresses every 1 min from '" + a.url + "'"));

  // Waiting for further requests instead of a fixed time shows that the reporter did ask again, so
  // a count still at 1 means that the unchanged answer was held back.
  ASSERT_TRUE(a.checks(3));
  EXPECT_EQ(a.count(), 1);
  EXPECT_TRUE(a.agent->waitLog("Clients external IP addresses did not change."));

  ASSERT_EQ(a.server->cmd("close-conn"), "ok");
  ASSERT_TRUE(a.ready(2));
  // These checks come after the second registration. The count stays at 1 only if the addresses
  // already sent are remembered beyond the connection they went out on.
  ASSERT_TRUE(a.checks(3));
  EXPECT_EQ(a.count(), 1);

  // A changed address is sent on the new connection.
  ASSERT_EQ(a.server->cmd("ipsvc v4 ip:198.51.100.7"), "ok");
  // Only the IPv4 answer changed, yet the new report carries both addresses.
  ASSERT_TRUE(a.sent(2)) << a.agent->log();
  EXPECT_EQ(a.report(1)["ipv4"], "198.51.100.7");
  EXPECT_EQ(a.report(1)["ipv6"], "2001:db8::1");
  EXPECT_EQ(a.hits("ua"), 0) << "a User-Agent header arrived";
}

TEST(IPAddressesE2E, Https) {
  struct Case {
    std::string tls, log;
  } cases[] = {
      {"trusted", "Client external IP addresses changed: '192.0.2.1','2001:db8::1'."},
      {"untrusted", "tls: certificate of localhost not accepted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    Addresses a("ip:192.0.2.1", "ip:2001:db8::1", 1, "default", 1, "127.0.0.1,::1", c.tls);
    ASSERT_TRUE(a.ready()) << (a.agent ? a.agent->log() : "no agent");
    ASSERT_TRUE(a.agent->waitLog(c.log)) << a.agent->log();
    if (c.tls == "trusted") {
      ASSERT_TRUE(a.sent(1));
      EXPECT_EQ(a.report(0)["ipv6"], "2001:db8::1");
    } else {
      EXPECT_EQ(a.count(), 0);
    }
  }
}

TEST(IPAddressesE2E, FailedChecksSendNothingAndTheAgentGoesOn) {
  struct Case {
    std::string name, v4, v6, log, resolve = "127.0.0.1,::1";
  } cases[] = {
      {"503", "status:503:busy", "ip:2001:db8::1", "failed with status 503: busy"},
      {"only IPv4 answers", "ip:192.0.2.1", "hangup", "Failed to determine IP addresses: Get \""},
      {"no IPv6 address", "ip:192.0.2.1", "ip:2001:db8::1", "dial tcp6 ipsvc.test:", "127.0.0.1"},
      {"slower than 2 s", "slow:3000", "ip:2001:db8::1", "Client.Timeout exceeded"},
      {"invalid JSON", "invalid", "ip:2001:db8::1", "Failed to determine IP addresses: [json.exception.parse_error"},
      {"10 MB body", "big", "ip:2001:db8::1", "Failed to determine IP addresses: [json.exception.parse_error"},
      {"redirect loop", "redirect", "ip:2001:db8::1", "stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Addresses a(c.v4, c.v6, 1, "default", 1, c.resolve);
    ASSERT_TRUE(a.ready()) << (a.agent ? a.agent->log() : "no agent");
    ASSERT_TRUE(a.agent->waitLog(c.log)) << a.agent->log();
    // One more request after the logged failure shows that the reporter tries again. The count of
    // 0 also covers rows where one family answered: half a result is not sent.
    ASSERT_TRUE(a.checks(1));
    EXPECT_EQ(a.count(), 0);
    if (c.name == "503") {
      EXPECT_TRUE(a.agent->waitLog("Failed to determine IP addresses: request to " + a.url +
                                   " failed with status 503: busy"));
    }
    // Once the service answers, the addresses go out: the failures left the reporter working.
    if (c.resolve == "127.0.0.1,::1") {
      ASSERT_EQ(a.server->cmd("ipsvc v4 ip:192.0.2.1"), "ok");
      ASSERT_EQ(a.server->cmd("ipsvc v6 ip:2001:db8::1"), "ok");
      ASSERT_TRUE(a.sent(1)) << a.agent->log();
    }
  }
}

TEST(IPAddressesE2E, ServiceNeverAskedWhenSwitchedOff) {
  struct Case {
    std::string name, apiURL;
    int version, refreshMin;
    std::string log;
  } cases[] = {
      {"ip_refresh_min 0", "default", 1, 0, "Will fetch external IP addresses every 0 min"},
      {"empty ip_api_url", "", 1, 1, "Fetching external IP addresses disabled."},
      {"no server capability", "default", 0, 1, "Server has no Fetcher capability, fetching not started"},
      {"both addresses empty", "default", 1, 1, "Clients external IP addresses did not change."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This row differs from the others: the service is asked, but it answers without addresses.
    // That equals the state before any report, so it counts as unchanged and nothing goes out.
    bool empty = c.name == "both addresses empty";
    Addresses a(empty ? "noip" : "ip:192.0.2.1", empty ? "noip" : "ip:2001:db8::1", c.version, c.apiURL,
                c.refreshMin);
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(a.agent->waitLog(c.log)) << a.agent->log();
    if (empty) {
      ASSERT_TRUE(a.checks(2));
    } else {
      // That no request comes cannot be waited for. The test waits until the agent has sent some
      // other request, then allows 500 ms in which a wrong check would show up in the hits.
      ASSERT_EQ(a.server->cmd("wait-greqs * 1 5000"), "ok");
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(a.hits("v4") + a.hits("v6"), 0);
    }
    EXPECT_EQ(a.count(), 0);
  }
}

}  // namespace
}  // namespace kv::agenttest
