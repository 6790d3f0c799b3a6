// Runs the built kivet binary in an empty directory and checks its streams and status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivet {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivet-bin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }

  Outcome run(const std::vector<std::string>& args) const {
    std::string cmd = "cd " + quote(dir_.string()) + " && env -u KIVET_AUTH -u KIVET_FINGERPRINT " + quote(KIVET_BINARY);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " >out.txt 2>err.txt </dev/null";
    Outcome r;
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(dir_ / "out.txt");
    r.err = slurp(dir_ / "err.txt");
    return r;
  }
  // Runs with a private data directory; the run fails with want after the date and time.
  void expectFailure(std::vector<std::string> args, const std::string& want) const {
    SCOPED_TRACE(want);
    args.insert(args.end(), {"--data-dir", dataDir()});
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    // The plain line writer puts the date and time first: "2006/01/02 15:04:05 ".
    ASSERT_GT(r.err.size(), 20u) << r.err;
    EXPECT_EQ(r.err.substr(20).rfind(want, 0), 0u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
  // Every run that gets past decoding creates its data directory here, never in the system's.
  std::string dataDir() const { return (dir_ / "data").string(); }

  fs::path dir_;
};

TEST_F(BinaryTest, Version) {
  Outcome r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "version 0.9.14\n");
  EXPECT_EQ(run({"-v"}).out, "version 0.9.14\n");
}

TEST_F(BinaryTest, HelpPrintsUsageWithStatusOne) {
  for (const char* flag : {"--help", "-h"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_EQ(r.out.rfind("\n  Usage: kivet [options] [<server> [remote] [remote] [remote] ...]\n", 0), 0u) << flag;
  }
}

TEST_F(BinaryTest, UsageListsOptionsInOrder) {
  std::string usage = run({"--help"}).out;
  size_t at = usage.find("Options:");
  ASSERT_NE(at, std::string::npos);
  for (const char* opt :
       {"--fingerprint", "--auth", "--keepalive", "--max-retry-count", "--max-retry-interval", "--proxy", "--header",
        "--hostname", "--use-system-id", "--id", "--use-hostname", "--name", "--tag", "--allow-root", "--service",
        "--service-user", "--log-level", "--log-file", "--remote-commands-enabled", "--remote-scripts-enabled",
        "--data-dir", "--remote-commands-send-back-limit", "--updates-interval", "--fallback-server",
        "--server-switchback-interval", "--monitoring-enabled", "--monitoring-interval", "--monitoring-fs-type-include",
        "--monitoring-pm-enabled", "--monitoring-net-lan", "--scheme", "--enable-reverse-proxy", "--host-header",
        "--config", "--help", "--version", "Environment Variables:", "KIVET_AUTH", "KIVET_FINGERPRINT", "Signals:",
        "SIGUSR2", "SIGHUP"}) {
    size_t next = usage.find(std::string("\n    ") + opt, at);
    if (opt[0] != '-') next = usage.find(opt, at);
    ASSERT_NE(next, std::string::npos) << opt;
    at = next + 1;
  }
  EXPECT_NE(usage.find("Defaults to '/var/lib/kivet'"), std::string::npos);
  EXPECT_EQ(usage.find("--bind-interface"), std::string::npos);
}

TEST_F(BinaryTest, CommandLineErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--unknown-flag"}, {"--keepalive", "soon"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("Error:", 0), 0u) << r.err;
    EXPECT_EQ(r.out.rfind("\n  Usage: kivet", 0), 0u);
  }
}

// The failures of the configuration, each with its message on standard error and status 1.
TEST_F(BinaryTest, ConfigurationFailures) {
  write("syntax.toml", "[client\nserver = 1\n");
  write("type.toml", "[client]\nserver = true\n");
  write("level.toml", "[logging]\nlog_level = \"verbose\"\n");
  write("logdir.toml", "[logging]\nlog_file = \"/nonexistent-dir/x.log\"\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"missing config file", {"--config", "missing.toml"},
       "invalid config: error reading config file: open missing.toml: no such file or directory. Check your config file"},
      {"syntax error", {"-c", "syntax.toml"}, "invalid config: error reading config file: toml: syntax.toml:1:"},
      {"wrong type", {"-c", "type.toml"}, "invalid config: error parsing config file: client.server: "},
      {"bad level", {"-c", "level.toml"},
       "invalid config: error parsing config file: logging.log_level: invalid log level: \"verbose\". Check your config file"},
      {"log output", {"-c", "logdir.toml"}, "failed starting log output: can't open log file /nonexistent-dir/x.log: "},
      {"unknown service command", {"--service", "restart"}, "Unknown service command"},
      {"install checks the file", {"--service", "install", "-c", "level.toml"}, "invalid config: error parsing config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailure(c.args, c.want);
  }
}

// Each failing check of validation ends the run with its message and status 1.
TEST_F(BinaryTest, MissingServerFailsValidation) {
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "config validation failed: server address is required"},
           {{"--service", "install"}, "config validation failed: server address is required"},
       }) {
    expectFailure(args, want);
  }
}

// The four service words are the system service manager's job here: status 1 and the unit's name.
TEST_F(BinaryTest, ServiceWordsNameTheSystemdUnit) {
  write("ok.toml", "[client]\nserver = \"127.0.0.1:1\"\n");
  for (const auto& [word, systemctl] : std::vector<std::pair<std::string, std::string>>{
           {"install", "enable --now"}, {"uninstall", "disable --now"}, {"start", "start"}, {"stop", "stop"}}) {
    expectFailure({"--service", word, "-c", "ok.toml"},
                  "service " + word +
                      ": service management is done by the system's service manager on this platform: use the "
                      "systemd unit kivet.service (systemctl " + systemctl + " kivet)\n");
    EXPECT_FALSE(fs::exists(dataDir())) << word << " started the agent";
  }
}

// Enable once the validation of the configuration holder is part of the build.
TEST_F(BinaryTest, ValidationFailures) {
  write("regexp.toml", "[client]\nserver = \"srv:1\"\n[remote-commands]\nallow = [\"(\"]\n");
  write("glob.toml", "[client]\nserver = \"srv:1\"\n[file-reception]\nprotected = [\"[\"]\n");
  for (const auto& [args, want] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"srv:1", "example.com"}, "config validation failed: failed to decode remote \"example.com\": Missing ports"},
           {{"--header", "NoColon", "srv:1"},
            "config validation failed: invalid header \"NoColon\". Should be in the format \"HeaderName: HeaderContent\""},
           {{"-c", "regexp.toml"}, "config validation failed: "},
           {{"-c", "glob.toml"}, "config validation failed: "},
       }) {
    expectFailure(args, want);
  }
}

TEST_F(BinaryTest, ValidRunLogsMaskedConfiguration) {
  // Nothing listens on port 1: one failed attempt, then the retry limit of 0 ends the run.
  Outcome r = run({"--data-dir", dataDir(), "--log-level", "debug", "--auth", "id:topsecret", "--header", "X-Token: hidden",
               "--proxy", "http://u:proxypw@127.0.0.1:1", "--max-retry-count", "0", "127.0.0.1:8080", "3000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("error: client: connection error: max retries exceeded\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("via http://u:xxxxx@127.0.0.1:1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("debug: client: configuration: {"), std::string::npos) << r.out;
  for (const char* secret : {"topsecret", "hidden", "proxypw"}) EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace kivet
