/*
 * Table tests for the Windows search rules. Paths are plain strings and the file check is a lookup
 * in a set, so no real file or environment is touched and the tests run on any platform.
 */
#include "client/system/search_path.h"

#include <gtest/gtest.h>

#include <set>

namespace kivet {
namespace {

// Quotes may open in the middle of an entry, and the text on both sides joins into one directory.
// An entry of nothing but quotes collects no characters and is dropped like an empty one.
TEST(SplitPathList, SeparatorsQuotesAndEmptyEntries) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", {}},
      {"one", "C:\\Windows", {"C:\\Windows"}},
      {"two", "C:\\a;D:\\b", {"C:\\a", "D:\\b"}},
      {"quoted with separator", "\"C:\\x;y\";C:\\z", {"C:\\x;y", "C:\\z"}},
      {"quotes in the middle", "C:\\Program\" Files;\"\\bin;C:\\c", {"C:\\Program Files;\\bin", "C:\\c"}},
      {"empty entries dropped", ";C:\\a;;C:\\b;", {"C:\\a", "C:\\b"}},
      {"only quotes", "\"\";C:\\a", {"C:\\a"}},
      {"unterminated quote", "\"C:\\a;C:\\b", {"C:\\a;C:\\b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitPathList(c.value), c.want);
  }
}

TEST(EnvValueFold, NameWithoutRegardToCase) {
  std::vector<std::string> env = {"=C:=C:\\work", "TEMP=C:\\t", "Path=C:\\Windows;C:\\bin", "PATH=second",
                                  "EMPTY="};
  // Both "Path" and "PATH" match, so the earlier entry has to win.
  EXPECT_EQ(EnvValueFold(env, "path"), "C:\\Windows;C:\\bin");
  EXPECT_EQ(EnvValueFold(env, "temp"), "C:\\t");
  // A variable set to nothing is still found, unlike an absent one, which gives nullopt.
  EXPECT_EQ(EnvValueFold(env, "empty"), "");
  // "=C:=C:\work" is cut at its second "=", so its name is "=C:" and a search for "C:" misses it.
  EXPECT_EQ(EnvValueFold(env, "C:"), std::nullopt);
  // A mere prefix of a name does not match.
  EXPECT_EQ(EnvValueFold(env, "pat"), std::nullopt);
  EXPECT_EQ(EnvValueFold({}, "path"), std::nullopt);
}

TEST(InterpreterAbsolutePath, FirstFileAlongThePath) {
  // Files that exist; C:\dir\cmd.exe is a folder, so it is not among them.
  std::set<std::string> files = {"C:\\x;y\\cmd.exe", "C:\\Windows\\System32\\cmd.exe",
                                 "C:\\Windows\\System32\\powershell.exe", "D:\\tools\\zumbrix.exe"};
  // The comparison is exact, so a doubled or missing separator in a joined candidate would count
  // as no file.
  auto isFile = [&](const std::string& p) { return files.count(p) > 0; };
  struct Case {
    const char* name;
    std::string program, path, want;
  } cases[] = {
      {"quoted directory with separator first", "cmd", "C:\\dir;\"C:\\x;y\";C:\\Windows\\System32", "C:\\x;y\\cmd.exe"},
      {"folder named cmd.exe skipped", "cmd", "C:\\dir;C:\\Windows\\System32", "C:\\Windows\\System32\\cmd.exe"},
      {"trailing separator in directory", "powershell", "C:\\Windows\\System32\\", "C:\\Windows\\System32\\powershell.exe"},
      {"nowhere on the path", "cmd", "C:\\dir;D:\\tools", "cmd.exe"},
      {"no path at all", "cmd", "", "cmd.exe"},
      {"already ends in .exe", "zumbrix.exe", "D:\\tools", "D:\\tools\\zumbrix.exe"},
      {"upper-case suffix is not .exe", "cmd.EXE", "C:\\Windows\\System32", "cmd.EXE.exe"},
      {"short name", "sh", "", "sh.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "cmd.EXE" gains a second suffix, is not in the set under that name, and so comes back bare
    // as "cmd.EXE.exe".
    EXPECT_EQ(InterpreterAbsolutePath(c.program, c.path, isFile), c.want);
  }
}

}  // namespace
}  // namespace kivet
