/*
 * Tests the checks on the script directory and settings, the naming of script files by
 * interpreter, and their creation and removal. The tests that need a file system share a fixture
 * with a fresh temporary tree: a directory "scripts", a plain file "file", and nothing under
 * "missing". Expected messages are built from the same paths, so they hold wherever the temporary
 * directory lies.
 */
#include "client/system/script_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "lib/base/u8path.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

class ScriptDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the test's name keep runs that happen at the same time in separate
    // trees.
    root_ = fs::temp_directory_path() / ("kivet-scriptdir-" + std::to_string(std::random_device{}()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "scripts");
    std::ofstream(root_ / "file") << "x";
  }
  // Script files are read-only, which on Windows also stops their removal.
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  std::string path(const char* name) const { return (root_ / name).string(); }
  fs::path root_;
};

// A name made only of blanks gets the message for an empty one, not "does not exist", so blanks
// have to be judged before the file system is asked.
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

// Enabling scripts without commands is the combination that fails. A missing directory leaves the
// settings valid and shows up only as an ERROR line on stderr, so the returned error and the
// captured text are checked separately.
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
    // Capture spans this call alone, so text found on stderr comes from it.
    kv::Error err = ParseRemoteScripts(cfg, c.dir);
    std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.text(), c.want);
    bool reported = stderrText.find("ERROR: script directory " + path("missing") + " does not exist") != std::string::npos;
    EXPECT_EQ(reported, c.dir == path("missing")) << stderrText;
  }
}

// An alias counts through the program it points to: "ps7" leads to pwsh.exe and gives .ps1. The
// name "zumbrix" is matched exactly and before its alias matters: it gives .yml although the alias
// names tool.exe, while "Zumbrix" and "zb", which leads to zumbrix.exe, fall back to .bat.
// "PowerShell" shows that case is ignored there.
TEST(ScriptFileName, ExtensionByInterpreter) {
  const std::map<std::string, std::string> aliases = {
      {"ps7", "C:\\Program Files\\PowerShell\\7\\pwsh.exe"},
      {"zb", "C:\\bin\\zumbrix.exe"},
      {"zumbrix", "C:\\other\\tool.exe"},
  };
  struct Case {
    std::string interpreter, want;
  } cases[] = {
      {"powershell", ".ps1"}, {"PowerShell", ".ps1"}, {"", ".bat"},     {"cmd", ".bat"},  {"zumbrix", ".yml"},
      {"Zumbrix", ".bat"},    {"ps7", ".ps1"},        {"zb", ".bat"},   {"bash", ".bat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interpreter);
    EXPECT_EQ(getExtension(c.interpreter, &aliases), c.want);
    auto name = createScriptFileName(c.interpreter, &aliases);
    ASSERT_TRUE(name.ok());
    // The trailing backslash escapes the dot that starts the extension, so ".ps1" matches only a
    // real dot. The fixed 4 is the UUID version and [89ab] its variant.
    std::regex uuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\" + c.want);
    EXPECT_TRUE(std::regex_match(*name, uuidV4)) << *name;
  }
  EXPECT_EQ(getExtension("zumbrix", nullptr), ".yml");
  EXPECT_EQ(getExtension("powershell", nullptr), ".ps1");
}

// Binary mode keeps "\r\n" as two bytes on Windows, where text mode would hide a changed line
// ending.
std::string readFile(const std::string& path) {
  std::ifstream in(kv::PathFromUTF8(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each content through creation, a check of name, bytes and permissions, removal, and a
// second removal that has to fail. With the code page 850 encoder the two UTF-8 bytes c3 a4 become
// the single byte 84; without an encoder the bytes pass through as they are.
TEST_F(ScriptDirTest, CreateAndRemove) {
  auto cp850 = *LookupEncoding("850");
  struct Case {
    const char* name;
    std::shared_ptr<const TextEncoding> encoder;
    std::string content, want;
  } cases[] = {
      {"utf-8 unchanged", nullptr, "echo ä\r\n#!x", "echo \xc3\xa4\r\n#!x"},
      {"code page 850", cp850, "echo ä\n", "echo \x84\n"},
      {"empty", nullptr, "", ""},
  };
  std::string logged;
  LogOutput out;
  // The sink holds a reference to logged, which is declared first and so outlives it.
  out.file = std::make_shared<LineSink>([&](std::string_view l) { logged += l; });
  Logger logger("cmd", out, LogLevel::kDebug);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = CreateScriptFile(path("scripts"), c.content, "powershell", nullptr, c.encoder);
    ASSERT_TRUE(made.ok()) << made.error().text();
    fs::path p = kv::PathFromUTF8(*made);
    EXPECT_EQ(p.parent_path(), root_ / "scripts");
    EXPECT_EQ(p.extension(), ".ps1");
    EXPECT_EQ(readFile(*made), c.want);
    fs::perms perms = fs::status(p).permissions();
#ifdef _WIN32
    EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none);  // read-only
#else
    // Holds under a stricter umask too: 077 alone would have cut 0540 down to 0500.
    EXPECT_EQ(perms, fs::perms(0540));
#endif
    logged.clear();
    rmScript(*made, logger);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_NE(logged.find("debug: cmd: deleted script " + *made + " after execution"), std::string::npos) << logged;

    logged.clear();
    // The file is already gone, so this removal has to log an error. The reason after the last
    // colon is the platform's own text, so only the part before it is compared.
    rmScript(*made, logger);
    const std::string failed = "error: cmd: failed to delete script " + *made + ": remove " + *made + ": ";
    EXPECT_NE(logged.find(failed), std::string::npos) << logged;
  }
}

// Same directory and interpreter, so only the generated name keeps the second job from overwriting
// the first.
TEST_F(ScriptDirTest, TwoJobsTwoFiles) {
  auto a = CreateScriptFile(path("scripts"), "a", "", nullptr, nullptr);
  auto b = CreateScriptFile(path("scripts"), "b", "", nullptr, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(readFile(*a), "a");
  EXPECT_EQ(readFile(*b), "b");
}

// The first two cases stop at the directory check; the third passes it and fails on characters
// that code page 850 does not have.
TEST_F(ScriptDirTest, CreateFailures) {
  struct Case {
    const char* name;
    std::string dir, content, want;
  } cases[] = {
      {"missing dir", path("missing"), "x", "script directory " + path("missing") + " does not exist"},
      {"file instead of dir", path("file"), "x", "script directory " + path("file") + " is not a valid directory"},
      {"not in the code page", path("scripts"), "echo 日本", "encoding: rune not supported by encoding."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = CreateScriptFile(c.dir, c.content, "cmd", nullptr, *LookupEncoding("850"));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text(), c.want);
  }
  // Text that cannot be encoded must not leave an empty or partial file behind.
  EXPECT_TRUE(fs::is_empty(root_ / "scripts"));
}

}  // namespace
}  // namespace kivet
