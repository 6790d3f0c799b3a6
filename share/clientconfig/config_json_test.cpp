#include "share/clientconfig/config_json.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

using namespace std::chrono_literals;

namespace kivet {
namespace {

TEST(ConfigJSON, MaskTexts) {
  struct Case {
    std::string (*fn)(const std::string&);
    std::string in, want;
  } cases[] = {
      {MaskAuth, "id:secret", "id:********"},
      {MaskAuth, "id:se:cret", "id:********"},
      {MaskAuth, "id:", "id:"},
      {MaskAuth, "nocolon", "********"},
      {MaskAuth, "", ""},
      {MaskURLPassword, "http://user:pass@proxy:3128", "http://user:********@proxy:3128"},
      {MaskURLPassword, "socks5://u:p@ss@h:1080/x?y", "socks5://u:********@h:1080/x?y"},
      {MaskURLPassword, "http://user@proxy:3128", "http://user@proxy:3128"},
      {MaskURLPassword, "http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {MaskURLPassword, "user:pass@proxy:3128", "user:********@proxy:3128"},
      {MaskRawHeader, "Authorization: Bearer x", "Authorization: ********"},
      {MaskRawHeader, "user-agent: mine", "user-agent: mine"},
      {MaskRawHeader, " Host :h", " Host :h"},
      {MaskRawHeader, "tokenwithoutcolon", "********"},
      {MaskRawHeader, "X-Empty:", "X-Empty:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

Config filled() {
  Config c;
  c.Client.Auth = "id:secret";
  c.Client.AuthUser = "id";
  c.Client.AuthPass = "secret";
  c.Client.Proxy = "http://u:pw@proxy:3128";
  kv::URL u;
  u.scheme = "http";
  u.user = kv::UserInfo{"u", "pw", true};
  u.host = "proxy:3128";
  c.Client.ProxyURL = u;
  Remote r;
  r.Protocol = "tcp";
  r.RemotePort = "22";
  r.AuthPassword = "tunnelpw";
  c.Client.Tunnels = std::vector<Remote>{r};
  c.Connection.KeepAlive = 3min;
  c.Connection.HeadersRaw = std::vector<std::string>{"X-Token: abc", "User-Agent: ua"};
  c.Connection.HTTPHeaders = std::map<std::string, std::vector<std::string>>{
      {"Host", {"h"}}, {"User-Agent", {"ua"}}, {"X-Token", {"abc"}}};
  c.RemoteCommands.AllowRegexp = {std::make_shared<re2::RE2>("a"), std::make_shared<re2::RE2>("b")};
  c.Monitoring.LanCard = NetworkCard{"eth0", 1000};
  c.InterpreterAliasesEncodings = std::map<std::string, InterpreterAliasEncoding>{{"ps", {"utf-8", "cp850"}}};
  return c;
}

TEST(ConfigJSON, SecretsMaskedTypesKept) {
  Json j = ConfigToJSON(filled());
  EXPECT_EQ(j["client"]["auth"], "id:********");
  EXPECT_EQ(j["client"]["auth_user"], "id");
  EXPECT_EQ(j["client"]["auth_pass"], "********");
  EXPECT_EQ(j["client"]["proxy"], "http://u:********@proxy:3128");
  EXPECT_EQ(j["client"]["tunnels"][0]["auth_password"], "********");
  EXPECT_EQ(j["connection"]["headers"], Json::array({"X-Token: ********", "User-Agent: ua"}));
  EXPECT_EQ(j["connection"]["http_headers"].dump(), R"({"Host":["h"],"User-Agent":["ua"],"X-Token":["********"]})");
  std::string text = ConfigLogText(filled());
  for (const char* secret : {"secret", "pw@", "tunnelpw", "abc"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(ConfigJSON, UnmaskedKeepsSecrets) {
  Json j = ConfigToJSON(filled(), false);
  EXPECT_EQ(j["client"]["auth"], "id:secret");
  EXPECT_EQ(j["client"]["auth_pass"], "secret");
  EXPECT_EQ(j["client"]["proxy"], "http://u:pw@proxy:3128");
  EXPECT_EQ(j["client"]["tunnels"][0]["auth_password"], "tunnelpw");
  EXPECT_EQ(j["connection"]["http_headers"]["X-Token"][0], "abc");
}

TEST(ConfigJSON, DerivedShapes) {
  Config c = filled();
  Json j = ConfigToJSON(c);
  EXPECT_EQ(j["client"]["proxy_url"].dump(),
            R"({"Scheme":"http","Opaque":"","User":{},"Host":"proxy:3128","Path":"","RawPath":"","OmitHost":false,)"
            R"("ForceQuery":false,"RawQuery":"","Fragment":"","RawFragment":""})");
  EXPECT_EQ(j["connection"]["keep_alive"], 180000000000);
  EXPECT_EQ(j["remote_commands"]["allow_regexp"].dump(), "[{},{}]");
  EXPECT_EQ(j["remote_commands"]["deny_regexp"], nullptr);
  EXPECT_EQ(j["monitoring"]["lan_card"].dump(), R"({"name":"eth0","max_speed":1000})");
  EXPECT_EQ(j["monitoring"]["wan_card"], nullptr);
  EXPECT_EQ(j["interpreter_aliases_encodings"].dump(), R"({"ps":{"input_encoding":"utf-8","output_encoding":"cp850"}})");

  c.Client.ProxyURL->user.reset();
  EXPECT_EQ(ConfigToJSON(c)["client"]["proxy_url"]["User"], nullptr);
}

TEST(ConfigJSON, LogFileOnceStarted) {
  Config c;
  EXPECT_EQ(ConfigToJSON(c)["logging"].dump(), R"({"log_file":{"File":null},"log_level":1})");
  ASSERT_FALSE(c.Logging.Output.Start());
  c.Logging.Level = LogLevel::kDebug;
  EXPECT_EQ(ConfigToJSON(c)["logging"].dump(), R"({"log_file":{"File":{}},"log_level":2})");
  c.Logging.Output.Shutdown();
}

TEST(ConfigJSON, SectionsInOrderAndUnsentLeftOut) {
  Config c;
  c.Client.AttributesFilePath = "/tmp/attrs.json";
  c.Tunnels.Scheme = "rdp";
  Json j = ConfigToJSON(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "connection", "logging", "remote_commands", "remote_scripts",
                                            "monitoring", "file_reception", "interpreter_aliases",
                                            "interpreter_aliases_encodings"}));
  EXPECT_EQ(MarshalJSON(j).find("/tmp/attrs.json"), std::string::npos);
  EXPECT_EQ(MarshalJSON(j).find("rdp"), std::string::npos);
}

}  // namespace
}  // namespace kivet
