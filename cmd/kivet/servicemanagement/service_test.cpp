#include "cmd/kivet/servicemanagement/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "lib/base/u8path.h"

namespace kivet::servicemanagement {
namespace {

namespace fs = std::filesystem;

// Runs in a directory of its own, restoring the working directory after.
class ServiceDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("kivet-svc-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(ServiceDefinitionTest, ArgumentsHoldTheAbsoluteConfigPath) {
  const fs::path cwd = fs::current_path();
  const std::string abs = kv::PathToUTF8(fs::absolute("abs-dir/kivet.conf"));
  struct Case {
    std::string config, want;
  } cases[] = {
      {"", kv::PathToUTF8(cwd / "kivet.conf")},  // no --config: the default file where the command ran
      {"kivet.conf", kv::PathToUTF8(cwd / "kivet.conf")},
      {"sub/dir/kivet.conf", kv::PathToUTF8(cwd / "sub" / "dir" / "kivet.conf")},
      {abs, abs},
      {"k\xc3\xa4ivet.conf", kv::PathToUTF8(cwd / kv::PathFromUTF8("k\xc3\xa4ivet.conf"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto d = MakeDefinition("/opt/kivet/kivet", c.config, "");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->arguments, (std::vector<std::string>{"-c", c.want}));
    EXPECT_TRUE(kv::PathFromUTF8(d->arguments[1]).is_absolute());
    EXPECT_EQ(d->name, "kivet");
    EXPECT_EQ(d->displayName, "Kivet Client");
    EXPECT_EQ(d->description, "Create reverse tunnels with ease.");
    EXPECT_EQ(d->program, "/opt/kivet/kivet");
    EXPECT_EQ(d->user, "");
  }
  EXPECT_EQ(MakeDefinition("p", "", "svc-user")->user, "svc-user");
  // The file an empty value reads is the one registered.
  std::ofstream("kivet.conf.yaml") << "";
  EXPECT_EQ(MakeDefinition("p", "", "")->arguments[1], kv::PathToUTF8(cwd / "kivet.conf.yaml"));
}

TEST(ServiceDefinition, CommandLineQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-c", "C:\\kivet\\kivet.conf"}, R"(C:\kivet\kivet.exe -c C:\kivet\kivet.conf)"},
      {{"-c", "C:\\Program Files\\kivet\\kivet.conf"}, R"(C:\kivet\kivet.exe -c "C:\Program Files\kivet\kivet.conf")"},
      // Backslashes before the closing quote are doubled so the quote still closes.
      {{"-c", "C:\\Program Files\\kivet\\"}, R"(C:\kivet\kivet.exe -c "C:\Program Files\kivet\\")"},
      {{"a\"b", ""}, R"(C:\kivet\kivet.exe "a\"b" "")"},
      {{"x\\\"y z"}, R"(C:\kivet\kivet.exe "x\\\"y z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinCommandLine("C:\\kivet\\kivet.exe", c.args), c.want);
  EXPECT_EQ(JoinCommandLine("C:\\Program Files\\kivet\\kivet.exe", {}), R"("C:\Program Files\kivet\kivet.exe")");
}

TEST(ServiceStates, UninstallAndStopWaits) {
  using S = ServiceState;
  using U = UninstallStep;
  struct Case {
    S state;
    U uninstall;
    bool keepWaiting;
  } cases[] = {
      {S::kStopped, U::kRemove, false},       {S::kStartPending, U::kStopThenWait, true},
      {S::kStopPending, U::kWait, true},      {S::kRunning, U::kStopThenWait, true},
      {S::kContinuePending, U::kRemove, true}, {S::kPausePending, U::kRemove, true},
      {S::kPaused, U::kRemove, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    EXPECT_EQ(UninstallStepFor(c.state), c.uninstall);
    EXPECT_EQ(KeepWaitingForStop(c.state), c.keepWaiting);
  }
}

TEST(ServiceCommands, UnknownWordsAreRefusedBeforeAnythingElse) {
  for (const char* word : {"restart", "", "Install", "status"}) {
    EXPECT_EQ(HandleSvcCommand(word, "", "").text(), "Unknown service command") << word;
  }
}

}  // namespace
}  // namespace kivet::servicemanagement
