/*
 * Checks how defaults, file, environment, flags, positional arguments and the attributes file
 * combine, by running the whole DecodeConfig on real files in a temporary directory. Tests write
 * their files there and call decode or decodeOK, which parse an argument list with a fresh command
 * parser and pass its flags on; the assertions then read the decoded Config, the error text or the
 * printed output. The default file is found through the working directory and two values come from
 * environment variables, so the fixture changes state of the whole process, and tests must not run
 * side by side within one process.
 */
#include "cmd/kivet/cli/config.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "share/clientconfig/config_json.h"

using namespace std::chrono_literals;

namespace kivet::cli {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// Null removes the variable.
void setEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
#endif
}

// Runs each test in an empty working directory without the two environment variables.
class DecodeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The random number and the test name keep test processes running at the same time out of each
    // other's directories. A leftover of the same name is deleted below, so the directory starts
    // empty.
    dir_ = fs::temp_directory_path() / ("kivet-cfg-" + std::to_string(std::random_device{}()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    // A value from the developer's own shell would otherwise turn up as the auth or fingerprint
    // default.
    setEnv("KIVET_AUTH", nullptr);
    setEnv("KIVET_FINGERPRINT", nullptr);
  }
  void TearDown() override {
    // The directory has to be left before it is deleted: Windows does not remove a process's
    // current directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
    setEnv("KIVET_AUTH", nullptr);
    setEnv("KIVET_FINGERPRINT", nullptr);
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // decode reads it. An existing file is overwritten.
  static void write(const std::string& name, const std::string& text) { std::ofstream(name) << text; }

  // Parses args (without the program name) like the root command does.
  struct Cmd {
    CLI::App app{"", ""};
    FlagSet flags;
    explicit Cmd(std::vector<std::string> args) {
      flags.SetFlags(app);
      // CLI11 takes the first entry as the program name and parses from the second. The pointers
      // refer to the texts in args, which live until the constructor is done.
      std::vector<const char*> argv{"kivet"};
      for (const auto& a : args) argv.push_back(a.c_str());
      // Throws CLI::ParseError on a bad command line, which CommandLineErrors relies on.
      app.parse(static_cast<int>(argv.size()), argv.data());
    }
  };

  // cmd must live until DecodeConfig returns, because the key store holds pointers to its flags.
  // The flags are passed even when bind is false, so such tests show that given flags are ignored.
  static kv::Result<ClientConfigHolder> decode(std::vector<std::string> args, bool bind = true) {
    Cmd cmd(std::move(args));
    return DecodeConfig(cmd.flags.GetString("config"), &cmd.flags, bind);
  }
  static Config decodeOK(std::vector<std::string> args, bool bind = true) {
    auto h = decode(std::move(args), bind);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(h.ok()) << h.error().text();
    // A function that returns a value cannot use ASSERT_TRUE, so after a failure the test goes on
    // with a fresh Config.
    return h.ok() ? h->config() : Config{};
  }

  fs::path old_, dir_;
};

TEST_F(DecodeConfigTest, DefaultsWithoutFileOrFlags) {
  Config c = decodeOK({});
  EXPECT_EQ(c.Connection.KeepAlive, 3min);
  EXPECT_EQ(c.Connection.KeepAliveTimeout, 30s);
  EXPECT_EQ(c.Connection.MaxRetryCount, -1);
  EXPECT_EQ(c.Connection.MaxRetryInterval, 0s);
  EXPECT_EQ(c.RemoteCommands.SendBackLimit, 4194304);
  EXPECT_TRUE(c.RemoteCommands.Enabled);
  EXPECT_EQ(Items(c.RemoteCommands.Allow), (List{"^/usr/bin/.*", "^/usr/local/bin/.*", "^C:\\\\Windows\\\\System32\\\\.*"}));
  EXPECT_EQ(Items(c.RemoteCommands.Deny), (List{"(\\||<|>|;|,|\\n|&)"}));
  EXPECT_EQ(Items(c.RemoteCommands.Order), (List{"allow", "deny"}));
  EXPECT_FALSE(c.RemoteScripts.Enabled);
  EXPECT_EQ(c.Monitoring.Interval, 60s);
  EXPECT_EQ(c.Monitoring.PMMaxNumberProcesses, 500u);
  EXPECT_TRUE(c.Monitoring.FSIdentifyMountpointsByDevice);
  // The built-in list runs from ext3 to nfs with eleven entries; adding a type means raising this
  // number.
  EXPECT_EQ(Items(c.Monitoring.FSTypeInclude).size(), 11u);
  EXPECT_EQ(c.Client.DataDir, DefaultDataDir());
  EXPECT_EQ(Items(c.FileReception.Protected), DefaultProtectedPatterns());
  EXPECT_TRUE(c.FileReception.Enabled);
  EXPECT_EQ(c.Logging.Level, LogLevel::kInfo);
  EXPECT_EQ(c.Logging.Output.path, "");
  EXPECT_EQ(c.Client.IPRefreshMin, 30);
  EXPECT_EQ(c.Client.UpdatesInterval, 4h);
  EXPECT_EQ(c.Client.ServerSwitchbackInterval, 2min);
  // These two are true through the defaults of the bound flags, as SetConfigDefaults has no entry
  // for them. UnboundFlagsLeaveNameChoicesOff shows the other side.
  EXPECT_TRUE(c.Client.UseSystemID);
  EXPECT_TRUE(c.Client.UseHostname);
  ASSERT_TRUE(c.InterpreterAliases.has_value());
  EXPECT_TRUE(c.InterpreterAliases->empty());
  // No layer gave tags, so the list is unset, which differs from a list given without items.
  EXPECT_FALSE(c.Client.Tags.has_value());
}

// The JSON of the default record, with the platform's data directory and protected patterns
// put in place of their placeholders, matches the golden file.
TEST_F(DecodeConfigTest, DefaultRecordJSONGolden) {
  Json j = ConfigToJSON(decodeOK({}));
  j["client"]["data_dir"] = "@DATA_DIR@";
  j["file_reception"]["protected"] = "@PROTECTED@";
  std::string got = j.dump(2) + "\n";
  const std::string path = std::string(KIVET_SOURCE_DIR) + "/cmd/kivet/cli/testdata/default_config.json";
  // With this variable set the golden file is rewritten from the current output before the
  // comparison, so such a run says nothing about correctness; the change to the file has to be
  // read by hand.
  if (std::getenv("KIVET_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST_F(DecodeConfigTest, Precedence) {
  // Each case looks at two keys: auth, which has no built-in default and can come from the
  // environment, and the keep-alive, which has a default of 3min.
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::vector<std::string> args;
    const char* env;   // KIVET_AUTH, nullptr: unset
    bool bind;
    std::string wantAuth;
    kv::Duration wantKeepAlive;
  } cases[] = {
      {"env when neither flag nor file", nullptr, {}, "env:1", true, "env:1", 3min},
      {"file beats env", "[client]\nauth = 'file:1'\n", {}, "env:1", true, "file:1", 3min},
      {"flag beats file and env", "[client]\nauth = 'file:1'\n", {"--auth", "flag:1"}, "env:1", true, "flag:1", 3min},
      {"file beats default", "[connection]\nkeep_alive = '10s'\n", {}, nullptr, true, "", 10s},
      {"flag beats file", "[connection]\nkeep_alive = '10s'\n", {"--keepalive", "20s"}, nullptr, true, "", 20s},
      {"flag default never overrides", nullptr, {}, nullptr, true, "", 3min},
      {"service ignores flags and env", "[connection]\nkeep_alive = '10s'\n", {"--auth", "flag:1", "--keepalive", "20s"},
       "env:1", false, "", 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory; without this, a case with no file would read the file of the
    // case before it.
    fs::remove("kivet.conf");
    if (c.file) write("kivet.conf", c.file);
    // Done on every pass, null included, so no value carries over from the previous case.
    setEnv("KIVET_AUTH", c.env);
    Config got = decodeOK(c.args, c.bind);
    // In the last case neither the flag's auth nor the variable's may show up, and the keep-alive
    // is the file's 10s, not the 20s of the flag.
    EXPECT_EQ(got.Client.Auth, c.wantAuth);
    EXPECT_EQ(got.Connection.KeepAlive, c.wantKeepAlive);
  }
}

TEST_F(DecodeConfigTest, FlagsAndEnvFingerprint) {
  // No --fingerprint is given below, so the value can only come from the variable.
  setEnv("KIVET_FINGERPRINT", "ab:cd");
  Config c = decodeOK({"--use-system-id=false", "--allow-root", "--remote-commands-enabled=false", "-t", "a", "--tag", "b",
                       "--header", "X: 1", "--max-retry-count", "-1", "--monitoring-pm-max-number-processes", "7",
                       "-l", "out.log", "--log-level", "debug", "--file-reception-enabled=false"});
  EXPECT_EQ(c.Client.Fingerprint, "ab:cd");
  EXPECT_FALSE(c.Client.UseSystemID);
  // Switching off the system ID leaves the separate hostname choice at its default.
  EXPECT_TRUE(c.Client.UseHostname);
  EXPECT_TRUE(c.Client.AllowRoot);
  EXPECT_FALSE(c.RemoteCommands.Enabled);
  // Both spellings name one flag, and repeating it appends in the order given.
  EXPECT_EQ(Items(c.Client.Tags), (List{"a", "b"}));
  EXPECT_EQ(Items(c.Connection.HeadersRaw), (List{"X: 1"}));
  // The built-in default is -1 as well; what counts here is that a value starting with a dash is
  // accepted.
  EXPECT_EQ(c.Connection.MaxRetryCount, -1);
  EXPECT_EQ(c.Monitoring.PMMaxNumberProcesses, 7u);
  EXPECT_EQ(c.Logging.Output.path, "out.log");
  EXPECT_EQ(c.Logging.Level, LogLevel::kDebug);
  EXPECT_FALSE(c.FileReception.Enabled);
}

// Without bound flags no layer has these two keys, so the fields keep the record's initial false.
// The second half shows that the file can still turn one on.
TEST_F(DecodeConfigTest, UnboundFlagsLeaveNameChoicesOff) {
  Config c = decodeOK({}, false);
  EXPECT_FALSE(c.Client.UseSystemID);
  EXPECT_FALSE(c.Client.UseHostname);
  write("kivet.conf", "[client]\nuse_hostname = true\n");
  EXPECT_TRUE(decodeOK({}, false).Client.UseHostname);
}

// Section and key names are written in mixed case on purpose, and many values have another type
// than their field, to go through the conversions of the decoder.
TEST_F(DecodeConfigTest, FileValuesAndConversions) {
  write("kivet.conf", R"(
[CLIENT]
Server = "srv:8080"
tags = "[a,b]"
fallback_servers = "\"x,y\",z"
tunnel_allowed = ""
labels = { Env = "prod", n = 1, day = 1979-05-27, at = 1979-05-27T07:32:00-07:00, t = 07:32:00 }
ip_refresh_min = "5"
allow_root = "T"
use_system_id = 0
[connection]
keep_alive = 180
max_retry_count = true
headers = "Foo: bar"
[Remote-Commands]
send_back_limit = "1024"
[monitoring]
interval = "1m30s"
pm_enabled = 1
net_lan = ["eth0", 1000]
[logging]
log_level = "debug"
log_file = "agent.log"
[interpreter-aliases]
py = "/usr/bin/python3"
PS = ["pwsh", "utf-8"]
[unknown]
x = 1
)");
  // Decoding succeeds despite the [unknown] section: no key rule asks for it, so it is ignored.
  Config c = decodeOK({});
  EXPECT_EQ(c.Client.Server, "srv:8080");
  // A text given for a list is split at the commas, and the surrounding brackets are dropped.
  EXPECT_EQ(Items(c.Client.Tags), (List{"a", "b"}));
  // Quotes protect a comma, so this text gives two items and not three.
  EXPECT_EQ(Items(c.Client.FallbackServers), (List{"x,y", "z"}));
  // Set but without items, unlike a key that is never mentioned.
  ASSERT_TRUE(c.Client.TunnelAllowed.has_value());
  EXPECT_TRUE(c.Client.TunnelAllowed->empty());
  // Label names keep their case although section and key names are matched without it.
  EXPECT_EQ(c.Client.Labels->at("Env"), "prod");
  EXPECT_EQ(c.Client.Labels->at("n"), "1");
  // Dates and times keep the TOML text.
  EXPECT_EQ(c.Client.Labels->at("day"), "1979-05-27");
  EXPECT_EQ(c.Client.Labels->at("at"), "1979-05-27T07:32:00-07:00");
  EXPECT_EQ(c.Client.Labels->at("t"), "07:32:00");
  EXPECT_EQ(c.Client.IPRefreshMin, 5);
  EXPECT_TRUE(c.Client.AllowRoot);
  // The file's 0 reads as false and beats the flag's default of true.
  EXPECT_FALSE(c.Client.UseSystemID);
  // A bare number counts nanoseconds, so 180 is not 180 seconds. A text carries its own units,
  // like the 1m30s that gives 90s below.
  EXPECT_EQ(c.Connection.KeepAlive, 180ns);
  // A boolean is accepted for a number: true becomes 1.
  EXPECT_EQ(c.Connection.MaxRetryCount, 1);
  // A text without a comma becomes a list of one item.
  EXPECT_EQ(Items(c.Connection.HeadersRaw), (List{"Foo: bar"}));
  EXPECT_EQ(c.RemoteCommands.SendBackLimit, 1024);
  EXPECT_EQ(c.Monitoring.Interval, 90s);
  EXPECT_TRUE(c.Monitoring.PMEnabled);
  // Numbers inside a list become text, so 1000 may stand unquoted.
  EXPECT_EQ(Items(c.Monitoring.NetLan), (List{"eth0", "1000"}));
  EXPECT_EQ(c.Logging.Level, LogLevel::kDebug);
  EXPECT_EQ(c.Logging.Output.path, "agent.log");
  // An alias may be one text or an array: the first form lands in text, the second in list. Alias
  // names keep their case, as PS shows.
  EXPECT_EQ(c.InterpreterAliasesConfig.at("py").text, "/usr/bin/python3");
  EXPECT_EQ(c.InterpreterAliasesConfig.at("PS").list, (List{"pwsh", "utf-8"}));
}

TEST_F(DecodeConfigTest, FileErrors) {
  // wantPrefix pins the start of the message, including the key that failed, while wantPart may
  // occur anywhere in it.
  struct Case {
    const char* name;
    const char* file;
    const char* wantPrefix;
    const char* wantPart;
  } cases[] = {
      {"syntax error", "[client\nserver = 1\n", "error reading config file: toml: kivet.conf:1:", ""},
      {"wrong type", "[client]\nserver = true\n", "error parsing config file: client.server: ", "cannot convert boolean true to text"},
      {"bad level", "[logging]\nlog_level = \"verbose\"\n", "error parsing config file: logging.log_level: ",
       "invalid log level: \"verbose\""},
      {"bad duration", "[connection]\nkeep_alive = \"soon\"\n", "error parsing config file: connection.keep_alive: ",
       "time: invalid duration \"soon\""},
      {"negative unsigned", "[monitoring]\npm_max_number_processes = -1\n", "error parsing config file: ", "unsigned"},
      {"table for list", "[client]\ntags = { a = 1 }\n", "error parsing config file: client.tags: ", "list of texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("kivet.conf", c.file);
    auto h = decode({});
    // Has to stop the test here, as the lines below read the error of a failed result.
    ASSERT_FALSE(h.ok());
    // A search from the back limited to position 0 can match only at the start, so this is a
    // "starts with" check.
    EXPECT_EQ(h.error().text().rfind(c.wantPrefix, 0), 0u) << h.error().text();
    EXPECT_NE(h.error().text().find(c.wantPart), std::string::npos) << h.error().text();
  }
}

TEST_F(DecodeConfigTest, ConfigFileLookup) {
  // Missing default file is fine; a missing given file is not.
  EXPECT_TRUE(decode({}).ok());
  auto missing = decode({"--config", "nope.toml"});
  ASSERT_FALSE(missing.ok());
  // The whole text is compared, so this also covers the lowered first letter of the system
  // message.
  EXPECT_EQ(missing.error().text(), "error reading config file: open nope.toml: no such file or directory");

  // Any name is read as TOML; the name with a known extension comes before the bare name.
  write("agent.settings", "[client]\nname = 'given'\n");
  EXPECT_EQ(decodeOK({"-c", "agent.settings"}).Client.Name, "given");
  write("kivet.conf", "[client]\nname = 'bare'\n");
  EXPECT_EQ(decodeOK({}).Client.Name, "bare");
  write("kivet.conf.toml", "[client]\nname = 'toml'\n");
  // The bare kivet.conf is still there, so this shows which of the two wins.
  EXPECT_EQ(decodeOK({}).Client.Name, "toml");
  // The service check reads the given path too.
  EXPECT_EQ(DecodeConfig("agent.settings", nullptr, false).value().config().Client.Name, "given");
}

TEST_F(DecodeConfigTest, PositionalArguments) {
  write("kivet.conf", "[client]\nserver = 'file:1'\nremotes = ['1000', '2000']\n");
  // What a flag takes as its value does not count as positional: in "srv:8080 --tag x 3000" the x
  // is a tag and 3000 the first tunnel. After a double dash even --tag is a tunnel.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantServer;
    StringList wantRemotes;
  } cases[] = {
      {"none keeps the file", {}, "file:1", List{"1000", "2000"}},
      {"server and tunnel replace", {"srv:8080", "3000"}, "srv:8080", List{"3000"}},
      {"server alone empties tunnels", {"srv:8080"}, "srv:8080", List{}},
      {"flags between and after", {"srv:8080", "--tag", "x", "3000", "--allow-root", "53/udp"}, "srv:8080",
       List{"3000", "53/udp"}},
      {"double dash ends flags", {"--", "srv:8080", "--tag"}, "srv:8080", List{"--tag"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config got = decodeOK(c.args);
    EXPECT_EQ(got.Client.Server, c.wantServer);
    // Compares the optional lists themselves, so a server alone must give a list that is set and
    // empty, not an unset one.
    EXPECT_EQ(got.Client.Remotes, c.wantRemotes);
  }
  // Under a service host the command line is not read.
  EXPECT_EQ(decodeOK({"srv:8080"}, false).Client.Server, "file:1");
}

// The values pass by the key store: ReadArgsFromCLI copies them from the flags.
TEST_F(DecodeConfigTest, TunnelFlags) {
  Config c = decodeOK({"--scheme", "rdp", "--enable-reverse-proxy", "--host-header", "h.example", "srv:1", "3389"});
  EXPECT_EQ(c.Tunnels.Scheme, "rdp");
  EXPECT_TRUE(c.Tunnels.ReverseProxy);
  EXPECT_EQ(c.Tunnels.HostHeader, "h.example");
}

TEST_F(DecodeConfigTest, AttributesFile) {
  // A readable file replaces both fields, so a member it lacks ends up as nullopt. A file that
  // cannot be used keeps the tag and label of kivet.conf. The spelling "Tags" shows that member
  // names match in any case.
  struct Case {
    const char* name;
    const char* attrs;  // nullptr: no file
    StringList wantTags;
    StringMap wantLabels;
  } cases[] = {
      {"both members", R"({"tags":["x"],"labels":{"k":"v"},"other":1})", List{"x"},
       std::map<std::string, std::string>{{"k", "v"}}},
      {"only tags clears labels", R"({"Tags":["x","y"]})", List{"x", "y"}, std::nullopt},
      {"bad json keeps the file's values", "{bad", List{"file"}, std::map<std::string, std::string>{{"f", "1"}}},
      {"wrong member type keeps the file's values", R"({"tags":"x"})", List{"file"},
       std::map<std::string, std::string>{{"f", "1"}}},
      {"missing file keeps the file's values", nullptr, List{"file"}, std::map<std::string, std::string>{{"f", "1"}}},
  };
  // One configuration serves all the cases; its tag "file" and label f make kept values easy to
  // tell from replaced ones.
  write("kivet.conf", "[client]\nattributes_file_path = 'attrs.json'\ntags = ['file']\nlabels = { f = '1' }\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so a null attrs really means a missing file.
    fs::remove("attrs.json");
    if (c.attrs) write("attrs.json", c.attrs);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Config got = decodeOK({});
    // Both captures end before the checks below, so that their failure messages are printed and
    // not swallowed.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.Client.Tags, c.wantTags);
    EXPECT_EQ(got.Client.Labels, c.wantLabels);
    // Only the failing cases expect the tag "file", so this tells them apart without another
    // column in the table.
    bool ok = c.wantTags != StringList(List{"file"});
    if (ok) {
      // Success is announced on stdout; the failure texts in the other branch are looked for on
      // stderr.
      EXPECT_EQ(out.rfind("extending config by extra client attributes file {", 0), 0u) << out;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("error reading attributes_file"), std::string::npos) << err;
      EXPECT_NE(err.find("ignoring attributes_file"), std::string::npos) << err;
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(DecodeConfigTest, AttributesMessageShowsValues) {
  write("attrs.json", R"({"tags":["a","b"],"labels":{"k":"v","x":"y"}})");
  write("kivet.conf", "[client]\nattributes_file_path = 'attrs.json'\n");
  ::testing::internal::CaptureStdout();
  // Only the printed line matters here, so the returned Config is dropped.
  decodeOK({});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "extending config by extra client attributes file {[a b] map[k:v x:y]}\n");
}

// These fail while Cmd parses, before any configuration is read: an unknown flag, a bad duration,
// a count that is no number and a flag without its value.
TEST_F(DecodeConfigTest, CommandLineErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--nope"}, {"--keepalive", "soon"},
                                        {"--max-retry-count", "many"}, {"--tag"}}) {
    // The first argument names the failing command line in the output.
    EXPECT_THROW(Cmd cmd(args), CLI::ParseError) << args[0];
  }
}

}  // namespace
}  // namespace kivet::cli
