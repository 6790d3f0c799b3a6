// The shipped systemd unit, the Debian maintainer scripts and the cmake --install layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kivet {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Exit status and the merged output of a shell command.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kivet-pkg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // systemd-analyze prints every fault it finds, also the ones it only warns about.
  void expectUnitVerifies(const std::string& unitText) {
    fs::path unit = dir_ / "verify" / "kivet.service";
    fs::create_directories(unit.parent_path());
    std::ofstream(unit) << unitText;
    auto [status, out] = sh("systemd-analyze verify '" + unit.string() + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "");
  }

  const fs::path source_ = KIVET_SOURCE_DIR;
  fs::path dir_;
};

TEST_F(PackagingTest, ShippedUnitVerifiesAndCarriesTheWatchdog) {
  const std::string unit = slurp(source_ / "packaging/kivet.service");
  // The program must exist where ExecStart names it.
  expectUnitVerifies(replaced(unit, "/usr/bin/kivet", KIVET_BINARY));
  for (const char* line : {"ExecStart=/usr/bin/kivet -c /etc/kivet/kivet.conf", "Restart=always", "RestartSec=10s",
                           "WatchdogSec=15min", "NotifyAccess=main", "StateDirectory=kivet",
                           "WorkingDirectory=/var/lib/kivet"}) {
    EXPECT_TRUE(std::regex_search(unit, std::regex("(^|\n)" + std::string(line) + "\n"))) << line;
  }
  // A fault is reported: the check above can fail.
  fs::remove(dir_ / "verify" / "kivet.service");
  std::ofstream(dir_ / "bad.service") << "[Service]\nExecStart=/bin/true\nRestartt=always\n";
  const std::string out = sh("cd '" + dir_.string() + "' && systemd-analyze verify bad.service").second;
  EXPECT_NE(out.find("Unknown key"), std::string::npos) << out;
}

TEST_F(PackagingTest, MaintainerScriptsAreExecutableShell) {
  for (const char* name : {"postinst", "prerm", "postrm"}) {
    fs::path script = source_ / "packaging/debian" / name;
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(script));
    EXPECT_EQ(::access(script.c_str(), X_OK), 0);
    auto [status, out] = sh("sh -n '" + script.string() + "'");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(slurp(script).rfind("#!/bin/sh\n", 0), 0u);
  }
}

// cmake --install into a scratch root: binary, unit and example configuration in place, the unit
// naming the installed paths, and the configuration one the agent accepts once a server is set.
TEST_F(PackagingTest, InstallLayout) {
  const fs::path build = fs::path(KIVET_BINARY).parent_path();
  const fs::path root = dir_ / "root";
  auto [status, out] = sh("DESTDIR='" + root.string() + "' cmake --install '" + build.string() + "'");
  ASSERT_EQ(status, 0) << out;
  std::string prefix, sysconf;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == "kivet" && e.is_regular_file()) prefix = e.path().parent_path().parent_path().string();
    if (e.path().filename() == "kivet.conf") sysconf = e.path().parent_path().parent_path().string();
  }
  ASSERT_FALSE(prefix.empty()) << out;
  ASSERT_FALSE(sysconf.empty()) << out;
  const std::string installedPrefix = prefix.substr(root.string().size());
  const std::string installedConf = sysconf.substr(root.string().size()) + "/kivet/kivet.conf";
  EXPECT_EQ(::access((prefix + "/bin/kivet").c_str(), X_OK), 0);
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/kivet/README.md"));
  struct stat st {};
  ASSERT_EQ(::stat((sysconf + "/kivet/kivet.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it will hold the client's password

  const std::string unit = slurp(prefix + "/lib/systemd/system/kivet.service");
  EXPECT_NE(unit.find("\nExecStart=" + installedPrefix + "/bin/kivet -c " + installedConf + "\n"), std::string::npos)
      << unit;
  expectUnitVerifies(replaced(unit, installedPrefix + "/bin/kivet", prefix + "/bin/kivet"));

  std::string conf = slurp(sysconf + "/kivet/kivet.conf");
  EXPECT_NE(conf.find("\nwatchdog_integration = true "), std::string::npos) << conf;
  // Every other key stays commented out.
  EXPECT_EQ(std::regex_replace(conf, std::regex("(^|\n)(#[^\n]*|\\[[a-z-]+\\]|watchdog_integration = true [^\n]*)?(?=\n|$)"), ""),
            "");
  conf = replaced(conf, "# server = \"10.0.0.1:8080\"", "server = \"127.0.0.1:1\"");
  std::ofstream(dir_ / "server.conf") << conf;
  auto [st2, out2] = sh("cd '" + dir_.string() + "' && '" + std::string(KIVET_BINARY) + "' --service install -c server.conf");
  EXPECT_EQ(st2, 1);
  EXPECT_NE(out2.find(": service management is done by the system's service manager"), std::string::npos) << out2;

  // A second install keeps an edited configuration.
  std::ofstream(sysconf + "/kivet/kivet.conf") << "# edited\n";
  auto [st3, out3] = sh("DESTDIR='" + root.string() + "' cmake --install '" + build.string() + "'");
  ASSERT_EQ(st3, 0) << out3;
  EXPECT_EQ(slurp(sysconf + "/kivet/kivet.conf"), "# edited\n");
}

}  // namespace
}  // namespace kivet
