#include "client/system/script_file.h"

#include <gtest/gtest.h>

#include <random>

#include <filesystem>
#include <fstream>

namespace kivet {
namespace {

namespace fs = std::filesystem;

class ScriptDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kivet-scriptdir-" + std::to_string(std::random_device{}()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "scripts");
    std::ofstream(root_ / "file") << "x";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(const char* name) const { return (root_ / name).string(); }
  fs::path root_;
};

TEST_F(ScriptDirTest, Validate) {
  struct Case {
    std::string dir, want;
  } cases[] = {
      {path("scripts"), ""},
      {"", "script directory cannot be empty"},
      {" \t", "script directory cannot be empty"},
      {path("missing"), "script directory " + path("missing") + " does not exist"},
      {path("file"), "script directory " + path("file") + " is not a valid directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(ValidateScriptDir(c.dir).text(), c.want);
  }
}

TEST_F(ScriptDirTest, SettingsCheck) {
  struct Case {
    bool scripts, commands;
    std::string dir, want;
  } cases[] = {
      {false, false, "", ""},
      {true, false, path("scripts"), "remote scripts execution requires remote commands to be enabled"},
      {true, true, path("scripts"), ""},
      {true, true, path("missing"), ""},  // only reported
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.RemoteScripts.Enabled = c.scripts;
    cfg.RemoteCommands.Enabled = c.commands;
    ::testing::internal::CaptureStderr();
    kv::Error err = ParseRemoteScripts(cfg, c.dir);
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), c.want);
    bool reported = stderrText.find("ERROR: script directory " + path("missing") + " does not exist") != std::string::npos;
    EXPECT_EQ(reported, c.dir == path("missing")) << stderrText;
  }
}

}  // namespace
}  // namespace kivet
