/*
 * Exercises how a tunnel is parsed from text, printed, compared and split into its domains.
 * Records come from NewRemote where the grammar matters and are filled by hand where a single
 * member decides the result.
 */
#include "share/models/remote.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

TEST(NewRemote, Grammar) {
  struct Case {
    std::string text, lhost, lport, rhost, rport, proto;
  } cases[] = {
      {"3000", "", "", "127.0.0.1", "3000", "tcp"},
      {"example.com:3000", "", "", "example.com", "3000", "tcp"},
      {"2222:127.0.0.1:22", "0.0.0.0", "2222", "127.0.0.1", "22", "tcp"},
      {"3000:example.net:80", "0.0.0.0", "3000", "example.net", "80", "tcp"},
      {"192.168.0.5:3000:example.net:80", "192.168.0.5", "3000", "example.net", "80", "tcp"},
      {"2222:22", "0.0.0.0", "2222", "127.0.0.1", "22", "tcp"},
      {"53/udp", "", "", "127.0.0.1", "53", "udp"},
      {"10.0.0.2:53/tcp+udp", "", "", "10.0.0.2", "53", "tcp+udp"},
      {"8080/tcp", "", "", "127.0.0.1", "8080", "tcp"},
      {":22", "", "", "127.0.0.1", "22", "tcp"},
      {"1:2:3", "0.0.0.0", "1", "127.0.0.1", "3", "tcp"},
      {"a:b:22", "a", "", "b", "22", "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = NewRemote(c.text);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->LocalHost, c.lhost);
    EXPECT_EQ(r->LocalPort, c.lport);
    EXPECT_EQ(r->RemoteHost, c.rhost);
    EXPECT_EQ(r->RemotePort, c.rport);
    EXPECT_EQ(r->Protocol, c.proto);
    EXPECT_FALSE(r->Scheme.has_value());
    EXPECT_FALSE(r->ACL.has_value());
  }
}

// The protocol suffix is matched in lower case only, so "53/UDP" is not split and counts as having
// no port. Five parts are one more than the grammar has room for.
TEST(NewRemote, Errors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"example.com", "Missing ports"},
      {"1:2:3:4:5", "Invalid remote"},
      {"53/UDP", "Missing ports"},
      {"", "Missing ports"},
      {"h%zz:22", "Invalid host"},
      {"a b\x01:22", "Invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = NewRemote(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Remote, TextForms) {
  auto r = NewRemote("3000");
  ASSERT_TRUE(r.ok());
  // An empty local side still leaves its colons, and tcp is not printed as a suffix.
  EXPECT_EQ(r->String(), "::127.0.0.1:3000");
  EXPECT_FALSE(r->IsLocalSpecified());

  auto full = NewRemote("2222:127.0.0.1:22");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->String(), "0.0.0.0:2222:127.0.0.1:22");
  EXPECT_EQ(full->Local(), "0.0.0.0:2222");
  EXPECT_TRUE(full->IsLocalSpecified());
  full->Protocol = "udp";
  EXPECT_EQ(full->String(), "0.0.0.0:2222:127.0.0.1:22/udp");
  full->ACL = "10.0.0.0/8";
  EXPECT_EQ(full->String(), "0.0.0.0:2222:127.0.0.1:22/udp(acl:10.0.0.0/8)");

  Remote v6;
  v6.RemoteHost = "::1";
  v6.RemotePort = "80";
  EXPECT_EQ(v6.RemoteAddr(), "[::1]:80");
  // A local host without a local port does not count as specified.
  EXPECT_FALSE(NewRemote("a:b:22")->IsLocalSpecified());
}

TEST(Remote, Comparisons) {
  Remote a = *NewRemote("2222:22");
  Remote b = a;
  b.Name = "other";
  b.Scheme = "ssh";
  b.HTTPProxy = true;
  // Equality rests on String(), which leaves out the name, the scheme and the proxy flag but
  // includes the ACL.
  EXPECT_TRUE(a.Equals(b));
  b.ACL = "10.0.0.0/8";
  EXPECT_FALSE(a.Equals(b));

  EXPECT_TRUE(a.EqualACL(std::nullopt));
  EXPECT_FALSE(a.EqualACL(std::string("x")));
  EXPECT_TRUE(b.EqualACL(std::string("10.0.0.0/8")));
  EXPECT_FALSE(b.EqualACL(std::nullopt));
  EXPECT_FALSE(b.EqualACL(std::string("10.0.0.0/9")));

  // The combined protocol matches from either side, while tcp and udp do not match each other.
  struct Case {
    std::string have, ask;
    bool want;
  } cases[] = {{"tcp+udp", "tcp", true}, {"tcp+udp", "udp", true}, {"tcp", "tcp+udp", true},
               {"tcp", "udp", false},    {"udp", "udp", true},     {"udp", "tcp", false}};
  for (const auto& c : cases) {
    Remote r;
    r.Protocol = c.have;
    EXPECT_EQ(r.IsProtocol(c.ask), c.want) << c.have << " " << c.ask;
  }
}

TEST(Remote, TunnelDomains) {
  Remote r;
  EXPECT_FALSE(r.HasSubdomainTunnel());
  r.TunnelURL = "https://abc.tunnels.example.org:8443/x";
  EXPECT_TRUE(r.HasSubdomainTunnel());
  auto d = r.GetTunnelDomains();
  ASSERT_TRUE(d.ok());
  // The host is split at its first dot; the port and path are dropped.
  EXPECT_EQ(d->first, "abc");
  EXPECT_EQ(d->second, "tunnels.example.org");

  // Without a dot the base domain is empty, which is no error; a port that is not a number is one.
  r.TunnelURL = "https://localhost";
  EXPECT_EQ(r.GetTunnelDomains()->second, "");
  r.TunnelURL = "https://h:x";
  EXPECT_FALSE(r.GetTunnelDomains().ok());

  EXPECT_EQ(NewDownstreamProxyURL("abc", "example.org", ""), "https://abc.example.org");
  EXPECT_EQ(NewDownstreamProxyURL("abc", "example.org", "8443"), "https://abc.example.org:8443");
}

}  // namespace
}  // namespace kivet
