/*
 * Tests the configuration steps one at a time, then the whole ParseAndValidate sequence, and
 * finally the directory handling on a real file system. The sequence tests start from validHolder,
 * a record that passes as it stands, so a failure comes from what the case changed. The directory
 * tests share a fixture that gives each one its own temporary root and removes it afterwards.
 */
#include "client/config.h"

#include "lib/base/format.h"
#include "lib/base/u8path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace kivet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The scheme alone decides the default port and whether the result is "ws" or "wss": "srv:443"
// stays plain "ws" although its port is the usual one for TLS. Explicit ports, user info, paths
// and queries must come through unchanged.
TEST(ServerURL, Normalisation) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.0.0.1:8080", "ws://10.0.0.1:8080"},
      {"example.com", "ws://example.com:80"},
      {"https://example.com/ws", "wss://example.com:443/ws"},
      {"https://srv", "wss://srv:443"},
      {"srv:443", "ws://srv:443"},
      {"http://srv:8080/a?b=c", "ws://srv:8080/a?b=c"},
      {"ws://srv", "ws://srv:80"},
      {"wss://srv", "wss://srv:443"},
      {"wss://srv:9000", "wss://srv:9000"},
      {"[::1]:8080", "ws://[::1]:8080"},
      {"https://[2001:db8::1]", "wss://[2001:db8::1]:443"},
      {"https://user:pw@srv/x", "wss://user:pw@srv:443/x"},
  };
  for (const auto& c : cases) {
    auto u = parseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text();
    EXPECT_EQ(*u, c.want) << c.in;
  }
  auto bad = parseURL("srv:x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "parse \"http://srv:x\": invalid port \":x\" after host");
}

TEST(ParseHeaders, CanonicalNamesHostAndUserAgent) {
  using Headers = std::map<std::string, Strings>;
  // Expected maps are complete, so an unexpected extra header fails a case too. That is why the
  // default User-Agent appears wherever the case doesn't configure one.
  struct Case {
    std::string name;
    StringList raw;
    std::string hostname;
    Headers want;
    std::string err;
  } cases[] = {
      {"default agent", std::nullopt, "", {{"User-Agent", {"kivet 0.9.14"}}}, ""},
      {"canonical and trimmed", Strings{"x-custom-HEADER:   v a l  "}, "",
       {{"X-Custom-Header", {"v a l"}}, {"User-Agent", {"kivet 0.9.14"}}}, ""},
      {"value keeps colons", Strings{"X-Url: http://a:1"}, "", {{"X-Url", {"http://a:1"}}, {"User-Agent", {"kivet 0.9.14"}}}, ""},
      {"later wins", Strings{"X-A: 1", "x-a: 2"}, "", {{"X-A", {"2"}}, {"User-Agent", {"kivet 0.9.14"}}}, ""},
      {"hostname replaces Host", Strings{"host: a"}, "b", {{"Host", {"b"}}, {"User-Agent", {"kivet 0.9.14"}}}, ""},
      {"configured agent", Strings{"user-agent: mine"}, "", {{"User-Agent", {"mine"}}}, ""},
      {"invalid name kept", Strings{"bad name: x"}, "", {{"bad name", {"x"}}, {"User-Agent", {"kivet 0.9.14"}}}, ""},
      {"no colon", Strings{"X-A: 1", "nocolon"}, "", {},
       "invalid header \"nocolon\". Should be in the format \"HeaderName: HeaderContent\""},
  };
  // In the "invalid name kept" case the space isn't allowed in a header name, so "bad name" isn't
  // capitalised, yet the line is accepted and not reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionConfig conn;
    conn.HeadersRaw = c.raw;
    conn.Hostname = c.hostname;
    kv::Error err = parseHeaders(conn);
    EXPECT_EQ(err.text(), c.err);
    // After an error the map may already hold headers from the lines before the bad one, so its
    // contents aren't compared.
    if (err) continue;
    ASSERT_TRUE(conn.HTTPHeaders.has_value());
    EXPECT_EQ(*conn.HTTPHeaders, c.want);
  }
}

// Colons after the first belong to the password, even a trailing one. A text without a colon
// yields no user at all, while ":pw" yields an empty user with a password.
TEST(ParseAuth, Splits) {
  struct Case {
    std::string in, user, pass;
  } cases[] = {{"id:pw", "id", "pw"}, {"id:p:w:", "id", "p:w:"}, {"nocolon", "", ""}, {"", "", ""}, {":pw", "", "pw"}};
  for (const auto& c : cases) {
    auto [user, pass] = ParseAuth(c.in);
    EXPECT_EQ(user, c.user) << c.in;
    EXPECT_EQ(pass, c.pass) << c.in;
  }
}

// A record as decoding leaves it with the built-in defaults and a server.
ClientConfigHolder validHolder() {
  ClientConfigHolder h;
  Config& c = h.config();
  c.Client.Server = "srv";
  // Validation passes with this path although nothing here creates it. Making directories is left
  // to PrepareDirs.
  c.Client.DataDir = "/nonexistent/kivet";
  // With a positive keep-alive and a retry count of -1 the record already meets the watchdog
  // rules, so a watchdog case fails only on the value it changes.
  c.Connection.KeepAlive = 3min;
  c.Connection.MaxRetryCount = -1;
  c.RemoteCommands.Enabled = true;
  c.RemoteCommands.SendBackLimit = 4194304;
  c.RemoteCommands.Allow = Strings{"^/usr/bin/.*"};
  c.RemoteCommands.Deny = Strings{"(\\||<|>|;|,|\\n|&)"};
  c.RemoteCommands.Order = Strings{"allow", "deny"};
  c.Monitoring.Interval = 60s;
  c.FileReception.Protected = DefaultProtectedPatterns();
  return h;
}

// Many cases break two settings at once and expect the message of the earlier step, which pins the
// order of the steps. "bad header" also clears the server, yet the header is reported; "no data
// dir" also sets a negative limit, yet the directory is reported. Moving a step in
// ParseAndValidate can therefore fail cases that seem unrelated to it.
TEST(ParseAndValidate, StepsAndMessages) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
    // The default lets a case leave this out. The one that sets it enables scripts without
    // commands and passes, because the script checks are skipped.
    bool skipScripts = false;
  } cases[] = {
      {"valid", [](Config&) {}, ""},
      {"bad header", [](Config& c) { c.Connection.HeadersRaw = Strings{"x"}; c.Client.Server = ""; },
       "invalid header \"x\". Should be in the format \"HeaderName: HeaderContent\""},
      {"no server", [](Config& c) { c.Client.Server = ""; c.Client.Proxy = "https://p"; }, "server address is required"},
      {"bad server", [](Config& c) { c.Client.Server = "srv:x"; },
       "invalid server address: parse \"http://srv:x\": invalid port \":x\" after host"},
      {"bad fallback", [](Config& c) { c.Client.FallbackServers = Strings{"ok", "http://[::1"}; },
       "invalid fallback server address: parse \"http://[::1\": missing ']' in host"},
      {"bad proxy", [](Config& c) { c.Client.Proxy = "http://p:x"; },
       "invalid proxy URL: parse \"http://p:x\": invalid port \":x\" after host"},
      {"https proxy", [](Config& c) { c.Client.Proxy = "https://p:3128"; c.Tunnels.HostHeader = "h"; },
       "https proxies not (yet) supported"},
      {"tunnel options", [](Config& c) { c.Tunnels.HostHeader = "h"; c.InterpreterAliasesConfig["x"].valid = false; },
       "invalid tunnels config: host-header requires enabled reverse-proxy"},
      {"bad tunnel", [](Config& c) { c.Client.Remotes = Strings{"example.com"}; },
       "failed to decode remote \"example.com\": Missing ports"},
      {"refused tunnel", [](Config& c) { c.Client.TunnelAllowed = Strings{"10.0.0.0/8"}; c.Client.Remotes = Strings{"127.0.0.1:22"}; },
       "remote \"127.0.0.1:22\" is not allowed by \"tunnel_allowed\" config"},
      {"bad alias", [](Config& c) { c.InterpreterAliasesConfig["x"] = {false, "5", {}, false, "int64", -1}; c.Client.DataDir = ""; },
       "invalid interpreter alias \"x\": 5"},
      {"no data dir", [](Config& c) { c.Client.DataDir = ""; c.RemoteCommands.SendBackLimit = -1; },
       "'data directory path' cannot be empty"},
      {"bad commands", [](Config& c) { c.RemoteCommands.SendBackLimit = -1; c.RemoteScripts.Enabled = true; c.RemoteCommands.Enabled = false; },
       "remote commands: send back limit can not be negative: -1"},
      {"scripts need commands", [](Config& c) { c.RemoteScripts.Enabled = true; c.RemoteCommands.Enabled = false; c.Monitoring.NetLan = Strings{"x"}; },
       "remote scripts execution requires remote commands to be enabled"},
      {"scripts check skipped", [](Config& c) { c.RemoteScripts.Enabled = true; c.RemoteCommands.Enabled = false; }, "", true},
      {"bad card", [](Config& c) { c.Monitoring.NetLan = Strings{"x"}; c.FileReception.Protected = Strings{"["}; },
       "network card description illegal"},
      {"bad glob", [](Config& c) { c.FileReception.Protected = Strings{"/ok", "["}; c.Connection.WatchdogIntegration = true; c.Connection.KeepAlive = 0s; },
       "invalid glob pattern [: syntax error in pattern"},
      {"watchdog keep-alive", [](Config& c) { c.Connection.WatchdogIntegration = true; c.Connection.KeepAlive = 0s; c.Client.IPAPIURL = "ftp://x"; },
       "watchdog integration requires 'keep_alive > 0'"},
      {"watchdog retries", [](Config& c) { c.Connection.WatchdogIntegration = true; c.Connection.MaxRetryCount = 5; },
       "watchdog integration requires 'max_retry_count = -1' (=disabled)"},
      {"watchdog retry 0", [](Config& c) { c.Connection.WatchdogIntegration = true; c.Connection.MaxRetryCount = 0; }, ""},
      {"watchdog retry -1", [](Config& c) { c.Connection.WatchdogIntegration = true; }, ""},
      {"watchdog off", [](Config& c) { c.Connection.KeepAlive = 0s; c.Connection.MaxRetryCount = 5; }, ""},
      {"bad ip api url", [](Config& c) { c.Client.IPAPIURL = "http://h:x"; },
       "invalid ip_api_url: parse \"http://h:x\": invalid port \":x\" after host"},
      {"ip api scheme", [](Config& c) { c.Client.IPAPIURL = "ftp://x"; },
       "invalid ip_api_url. only http(s):// supported, 'ftp' given"},
      {"ip api https", [](Config& c) { c.Client.IPAPIURL = "https://api.example.com/ip"; }, ""},
      {"socks proxy", [](Config& c) { c.Client.Proxy = "socks5://u:p@127.0.0.1:1080"; }, ""},
      {"http proxy with user", [](Config& c) { c.Client.Proxy = "http://u:p@127.0.0.1:3128"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new holder is needed for each case because validation rewrites the record it checks.
    ClientConfigHolder h = validHolder();
    c.edit(h.config());
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call and thrown away, so output written there doesn't
    // clutter the test log.
    kv::Error err = h.ParseAndValidate(c.skipScripts);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(ParseAndValidate, Normalises) {
  ClientConfigHolder h = validHolder();
  // This reference is to the holder's own record, so after validation the expectations below read
  // the rewritten values through it.
  Config& c = h.config();
  c.Client.Server = "https://srv";
  c.Client.FallbackServers = Strings{"10.0.0.1:8080", "example.com"};
  c.Client.Proxy = "http://u:p@127.0.0.1:3128";
  c.Client.Auth = "client1:pa:ss";
  c.Client.Remotes = Strings{"3000", "2222:10.0.0.1:22"};
  // Half a second is below the one-second minimum and so becomes five minutes, as checked below.
  c.Connection.MaxRetryInterval = 500ms;
  // Ten seconds is expected to come out as 60 s, so a short monitoring interval is raised, not
  // refused.
  c.Monitoring.Interval = 10s;
  c.Monitoring.NetWan = Strings{"wan0", "100"};
  // The alias carries both a command and a code page. The expectations below find them in two
  // separate maps under the same key, "pw".
  c.InterpreterAliasesConfig["pw"] = {true, "", {"pwsh", "850"}, true, "", -1};
  ASSERT_TRUE(h.ParseAndValidate(false).ok());

  EXPECT_EQ(c.Client.Server, "wss://srv:443");
  EXPECT_EQ(*c.Client.FallbackServers, (Strings{"ws://10.0.0.1:8080", "ws://example.com:80"}));
  ASSERT_TRUE(c.Client.ProxyURL.has_value());
  EXPECT_EQ(c.Client.ProxyURL->Hostname(), "127.0.0.1");
  EXPECT_EQ(c.Client.AuthUser, "client1");
  EXPECT_EQ(c.Client.AuthPass, "pa:ss");
  // Asserting the size protects the access to element 1 below.
  ASSERT_EQ(c.Client.Tunnels->size(), 2u);
  EXPECT_EQ((*c.Client.Tunnels)[1].String(), "0.0.0.0:2222:10.0.0.1:22");
  EXPECT_EQ(c.Connection.MaxRetryInterval, 5min);
  EXPECT_EQ(c.Connection.HTTPHeaders->at("User-Agent"), Strings{"kivet 0.9.14"});
  EXPECT_EQ(c.RemoteCommands.AllowRegexp.size(), 1u);
  EXPECT_EQ(c.RemoteCommands.DenyRegexp.size(), 1u);
  EXPECT_EQ(c.Monitoring.Interval, 60s);
  EXPECT_EQ(c.Monitoring.WanCard->Name, "wan0");
  // Only the WAN card was configured, and the LAN one must stay unset instead of taking a default.
  EXPECT_FALSE(c.Monitoring.LanCard.has_value());
  EXPECT_EQ(c.InterpreterAliases->at("pw"), "pwsh");
  EXPECT_EQ(c.InterpreterAliasesEncodings->at("pw").OutputEncoding, "850");

  // The boundary case: the comparison is strict, so exactly one second isn't replaced.
  ClientConfigHolder exact = validHolder();
  exact->Connection.MaxRetryInterval = 1s;
  ASSERT_TRUE(exact.ParseAndValidate(false).ok());
  EXPECT_EQ(exact->Connection.MaxRetryInterval, 1s);
}

// Gives each test a directory named after it, so tests of this fixture with different names don't
// share files.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kivet-datadir-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Leftovers of an earlier run that stopped before cleaning up would otherwise affect the
    // result, for instance by making the scripts directory exist already.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are added back first, since entries can't be removed from a directory without
    // write permission. The error code overloads keep a failed cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(DataDirTest, Accessors) {
  ClientConfigHolder h;
  h->Client.DataDir = (root_ / "data").string();
  h->FileReception.Protected = Strings{"/etc"};
  h->FileReception.Enabled = true;
  EXPECT_EQ(h.GetScriptsDir(), (root_ / "data" / "scripts").string());
  EXPECT_EQ(h.GetUploadDir(), (root_ / "data" / "filepush").string());
  EXPECT_EQ(h.GetProtectedUploadDirs(), Strings{"/etc"});
  EXPECT_TRUE(h.IsFileReceptionEnabled());
  // A trailing slash in the setting must not show in the derived path.
  h->Client.DataDir = (root_ / "data").string() + "/";
  EXPECT_EQ(h.GetScriptsDir(), (root_ / "data" / "scripts").string());
}

TEST_F(DataDirTest, NonASCIIDataDir) {
  ClientConfigHolder h;
  // The two escaped bytes are one non-ASCII letter in UTF-8. The second escape ends at "t", which
  // isn't a hexadecimal digit.
  std::string dir = kv::PathToUTF8(root_) + "/d\xc3\xa4ta";
  h->Client.DataDir = dir;
  ASSERT_TRUE(PrepareDirs(h).ok());
  // The path goes through PathFromUTF8 because building it straight from a narrow string would use
  // the platform's own encoding, which on Windows need not be UTF-8.
  EXPECT_TRUE(fs::is_directory(kv::PathFromUTF8(dir) / "scripts"));
  EXPECT_EQ(h.GetScriptsDir(), kv::PathToUTF8((kv::PathFromUTF8(dir) / "scripts").lexically_normal()));
}

TEST_F(DataDirTest, PrepareDirsCreatesDataAndScripts) {
  ClientConfigHolder h;
  // Neither "a" nor "b" exists yet, so this also shows that missing parents are created.
  h->Client.DataDir = kv::PathToUTF8(root_ / "a" / "b");
  std::string lines;
  // The expected line is logged at debug level, so the level has to be lowered for it to reach the
  // sink.
  h->Logging.Level = LogLevel::kDebug;
  h->Logging.Output.file = std::make_shared<LineSink>([&](std::string_view l) { lines += l; });
  ASSERT_TRUE(PrepareDirs(h).ok());
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  ASSERT_TRUE(fs::is_directory(root_ / "a" / "b" / "scripts"));
  EXPECT_NE(lines.find("debug: client: Data directory path: " + kv::Quote(h->Client.DataDir)), std::string::npos)
      << lines;
  // The upload directory has an accessor but isn't created by PrepareDirs.
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "filepush"));
}

TEST_F(DataDirTest, PrepareDirsFailure) {
  // The temporary stream closes at the end of the statement, so the file is complete before its
  // name is used as a parent directory, which has to fail.
  std::ofstream(root_ / "file") << "x";
  ClientConfigHolder h;
  h->Client.DataDir = kv::PathToUTF8(root_ / "file" / "sub");
  kv::Error err = PrepareDirs(h);
  ASSERT_TRUE(err);
  std::string dir = kv::PathToUTF8(root_ / "file" / "sub");
  // Only the start of the message is compared, because the reason that follows comes from the
  // operating system and varies.
  EXPECT_EQ(err.text().rfind("failed to create dir " + kv::Quote(dir) + ": mkdir " + dir + ": ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace kivet
