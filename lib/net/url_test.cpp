#include "lib/net/url.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ParseURL, Fields) {
  struct Case {
    std::string raw;
    std::string scheme, opaque, user, host, path, rawPath, rawQuery, fragment;
    std::string text;  // String(); empty means the raw text again
  } cases[] = {
      {"http://example.com", "http", "", "", "example.com", "", "", "", "", ""},
      {"HTTPS://Example.com:8443/a/b?x=1#top", "https", "", "", "Example.com:8443", "/a/b", "", "x=1",
       "top", "https://Example.com:8443/a/b?x=1#top"},
      {"ws://user:p%40ss@srv:80/ws", "ws", "", "user:p@ss", "srv:80", "/ws", "", "", "", ""},
      {"socks5://bob@proxy:1080", "socks5", "", "bob", "proxy:1080", "", "", "", "", ""},
      {"http://[::1]:8080/x", "http", "", "", "[::1]:8080", "/x", "", "", "", ""},
      {"http://[fe80::1%25eth0]/", "http", "", "", "[fe80::1%eth0]", "/", "", "", "", ""},
      {"http://h/a%2Fb", "http", "", "", "h", "/a/b", "/a%2Fb", "", "", ""},
      {"http://h/a%20b", "http", "", "", "h", "/a b", "", "", "", ""},
      {"http://h/a b", "http", "", "", "h", "/a b", "/a b", "", "", "http://h/a%20b"},
      {"mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "", "", "", ""},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "", ""},
      {"/relative/path?q", "", "", "", "", "/relative/path", "", "q", "", ""},
      {"example.com", "", "", "", "", "example.com", "", "", "", ""},
      {"http://h?", "http", "", "", "h", "", "", "", "", ""},
      {"http://h/#a%20b", "http", "", "", "h", "/", "", "", "a b", ""},
      {"*", "", "", "", "", "*", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->opaque, c.opaque);
    std::string user;
    if (u->user) user = u->user->username + (u->user->passwordSet ? ":" + u->user->password : "");
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawPath, c.rawPath);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.text.empty() ? c.raw : c.text);
  }
}

TEST(ParseURL, Errors) {
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {":8080", "parse \":8080\": missing protocol scheme"},
      {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://[::1]x", "parse \"http://[::1]x\": invalid port \"x\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"a:b/c", ""},  // a scheme with an opaque part
      {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://h o/", "parse \"http://h o/\": invalid character \" \" in host name"},
      {"http://a b@h/", "parse \"http://a b@h/\": net/url: invalid userinfo"},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    if (c.want.empty()) {
      EXPECT_TRUE(u.ok()) << u.error().text();
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().text(), c.want);
    }
  }
}

TEST(URL, HostPortAndRedacted) {
  struct Case {
    std::string raw, hostname, port, redacted;
  } cases[] = {
      {"http://example.com:8080/x", "example.com", "8080", "http://example.com:8080/x"},
      {"http://example.com/x", "example.com", "", "http://example.com/x"},
      {"http://[::1]:443", "::1", "443", "http://[::1]:443"},
      {"http://[::1]", "::1", "", "http://[::1]"},
      {"http://u:secret@h:1", "h", "1", "http://u:xxxxx@h:1"},
      {"http://u@h:1", "h", "1", "http://u@h:1"},
      {"http://u:@h", "h", "", "http://u:xxxxx@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
}

TEST(URL, StringEscapesUserAndKeepsRelativeColonSafe) {
  URL u;
  u.scheme = "http";
  u.host = "h";
  u.user = UserInfo{"a@b", "c:d/", true};
  u.path = "/x";
  EXPECT_EQ(u.String(), "http://a%40b:c%3Ad%2F@h/x");

  URL rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
}

}  // namespace
}  // namespace kv
