/*
 * Tests the policy from single entries up to start-up validation, mostly with tables whose err
 * column is empty for the cases that must succeed. Name lookups in the policy and ParseRemotes
 * tests go through fakeResolver, so their results do not depend on the machine's resolver. The
 * ResolveHost test is the one that calls the real function.
 */
#include "client/tunnel_allowed.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

namespace ip = boost::asio::ip;

TEST(ParseTunnelAllowed, Grammar) {
  struct Case {
    std::string entry, network, port, err;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "", ""},
      {"10.1.2.3/8", "10.0.0.0/8", "", ""},
      {"10.0.0.5", "10.0.0.5/32", "", ""},
      {"10.0.0.0/8:22", "10.0.0.0/8", "22", ""},
      {"10.0.0.5:22", "10.0.0.5/32", "22", ""},
      {"22", "", "22", ""},
      {":22", "", "22", ""},
      {"", "", "", "empty value not allowed: \"\""},
      {":", "", "", "empty value not allowed: \":\""},
      {"foo:22", "", "", "invalid ip range: \"foo\""},
      {"10.0.0.0/33:22", "", "", "invalid ip range: \"10.0.0.0/33\""},
      {"1:2:3", "", "", "invalid value: \"1:2:3\""},
      {"foo", "", "", "invalid port: \"foo\""},
      {"10.0.0.5:x", "", "", "invalid port: \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto e = ParseTunnelAllowed(c.entry);
    if (!c.err.empty()) {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().text();
    // An absent network is compared as an empty string, so the port-only rows also prove that no
    // network was set.
    EXPECT_EQ(e->network ? e->network->to_string() : "", c.network);
    EXPECT_EQ(e->port, c.port);
  }
}

// Resolves names from a fixed table; IP literals to themselves.
HostResolver fakeResolver() {
  return [](const std::string& host) -> kv::Result<std::vector<ip::address>> {
    // The two addresses lie in different networks, which lets the cases show that one matching
    // address is not enough.
    if (host == "two.test") return std::vector<ip::address>{ip::make_address("10.0.0.1"), ip::make_address("192.168.0.1")};
    if (host == "ten.test") return std::vector<ip::address>{ip::make_address("10.9.9.9")};
    if (host == "none.test") return std::vector<ip::address>{};
    boost::system::error_code ec;
    auto a = ip::make_address(host, ec);
    // An unknown name fails with the same wording as ResolveHost, so the expected errors read like
    // real ones.
    if (ec) return kv::Errorf("lookup %s: no such host", host);
    return std::vector<ip::address>{a};
  };
}

TEST(TunnelIsAllowed, Policy) {
  struct Case {
    std::vector<std::string> entries;
    std::string target;
    bool allowed;
    std::string err;
  } cases[] = {
      {{"10.0.0.0/8"}, "10.1.2.3:22", true, ""},
      {{"10.0.0.0/8"}, "192.168.1.1:22", false, ""},
      {{"10.0.0.5:22"}, "10.0.0.5:22", true, ""},
      {{"10.0.0.5:22"}, "10.0.0.5:23", false, ""},
      {{"10.0.0.5:22"}, "10.0.0.6:22", false, ""},
      {{"22"}, "1.2.3.4:22", true, ""},
      {{":22"}, "[::1]:22", true, ""},
      {{"22"}, "1.2.3.4:022", false, ""},
      {{"22"}, "1.2.3.4:23", false, ""},
      {{"10.0.0.0/8"}, "[::ffff:10.1.1.1]:5", true, ""},
      {{"10.0.0.0/8"}, "[::1]:5", false, ""},
      {{"10.0.0.0/8"}, "two.test:80", false, ""},
      {{"10.0.0.0/8", "192.168.0.0/16"}, "two.test:80", true, ""},
      {{"192.168.0.0/16:81", "10.0.0.0/8"}, "two.test:80", false, ""},
      {{"10.0.0.0/8"}, "ten.test:80", true, ""},
      {{"10.0.0.0/8"}, "none.test:80", true, ""},
      {{}, "unknown.test:80", true, ""},
      {{}, "no-port", true, ""},
      {{"10.0.0.0/8"}, "unknown.test:80", false, "lookup unknown.test: no such host"},
      {{"10.0.0.0/8"}, "no-port", false, "address no-port: missing port in address"},
      {{"bad:1:2"}, "10.0.0.1:1", false, "invalid value: \"bad:1:2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = TunnelIsAllowed(c.entries, c.target, fakeResolver());
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.allowed);
    // The same case runs again over the list parsed in advance, so both overloads must agree. Rows
    // that expect an error have already left the loop, so the list has to parse here.
    auto parsed = ParseTunnelAllowedList(c.entries);
    ASSERT_TRUE(parsed.ok());
    auto again = TunnelIsAllowed(*parsed, c.target, fakeResolver());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.allowed);
  }
  // A valid first entry does not hide the bad second one: the whole list fails with that entry's
  // error.
  auto bad = ParseTunnelAllowedList({"22", "foo:1"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid ip range: \"foo\"");
}

// Only names the hosts file answers: tests send nothing beyond loopback.
TEST(ResolveHost, LiteralsAndLocalhost) {
  // Literals are answered without a lookup and come back as the single address given.
  auto lit = ResolveHost("10.1.2.3");
  ASSERT_TRUE(lit.ok());
  ASSERT_EQ(lit->size(), 1u);
  EXPECT_EQ((*lit)[0].to_string(), "10.1.2.3");
  auto v6 = ResolveHost("::1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ((*v6)[0].to_string(), "::1");
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local.ok()) << local.error().text();
  EXPECT_FALSE(local->empty());
}

// The first row has a bad policy entry and a bad remote too, so its error proves that the option
// check runs first. In the second row the remote is also undecodable, which shows that the policy
// is parsed before the remotes.
TEST(ParseRemotes, ChecksAndAppliesOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> allowed, remotes;
    TunnelsConfig opts;
    std::string err;
  } cases[] = {
      {"host header needs reverse proxy", {"bad"}, {"bad"}, {"", false, "h"},
       "invalid tunnels config: host-header requires enabled reverse-proxy"},
      {"bad policy entry", {"10.0.0.0/8", "foo:22"}, {"example.com"}, {},
       "invalid \"tunnel_allowed\" config: invalid ip range: \"foo\""},
      {"bad tunnel", {}, {"3000", "example.com"}, {}, "failed to decode remote \"example.com\": Missing ports"},
      {"refused", {"10.0.0.0/8"}, {"127.0.0.1:22"}, {},
       "remote \"127.0.0.1:22\" is not allowed by \"tunnel_allowed\" config"},
      {"lookup fails", {"10.0.0.0/8"}, {"nowhere.test:22"}, {},
       "failed to check if remote \"nowhere.test:22\" is allowed: lookup nowhere.test: no such host"},
      {"allowed", {"10.0.0.0/8"}, {"2222:10.0.0.1:22", "ten.test:80/udp"}, {"rdp", true, "h"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Client.TunnelAllowed = c.allowed;
    cfg.Client.Remotes = c.remotes;
    cfg.Tunnels = c.opts;
    kv::Error err = ParseRemotes(cfg, fakeResolver());
    // A successful row expects the empty text of an error that is not set.
    EXPECT_EQ(err.text(), c.err);
    if (!c.err.empty()) continue;
    ASSERT_TRUE(cfg.Client.Tunnels.has_value());
    ASSERT_EQ(cfg.Client.Tunnels->size(), c.remotes.size());
    for (const auto& t : *cfg.Client.Tunnels) {
      // Holds because the successful row sets a scheme; the unset case is tested at the end.
      EXPECT_EQ(t.Scheme, std::optional<std::string>(c.opts.Scheme));
      EXPECT_EQ(t.HTTPProxy, c.opts.ReverseProxy);
      EXPECT_EQ(t.HostHeader, c.opts.HostHeader);
    }
    // The second remote ends in "/udp", so applying the options must not disturb its parsed
    // protocol.
    EXPECT_EQ((*cfg.Client.Tunnels)[1].Protocol, "udp");
  }

  // Without remotes the optional list must stay unset rather than become an empty list.
  Config none;
  ASSERT_TRUE(ParseRemotes(none, fakeResolver()).ok());
  EXPECT_FALSE(none.Client.Tunnels.has_value());
  // An empty scheme option must leave the field unset, not set it to an empty string.
  Config noScheme;
  noScheme.Client.Remotes = std::vector<std::string>{"3000"};
  ASSERT_TRUE(ParseRemotes(noScheme, fakeResolver()).ok());
  EXPECT_FALSE((*noScheme.Client.Tunnels)[0].Scheme.has_value());
}

}  // namespace
}  // namespace kivet
