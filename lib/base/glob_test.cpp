/*
 * Runs pattern and name pairs through GlobMatch in both path styles, whatever platform the test is
 * built on. Each row gives the expected answer or marks the pattern as malformed, and run checks
 * it.
 */
#include "lib/base/glob.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

// When bad is set the match field is not looked at.
struct Case {
  const char* pattern;
  const char* name;
  bool match;
  bool bad;
};

// The trace names the failing row. An ASSERT leaves this function, so the rows after it are not
// run.
void run(const std::vector<Case>& cases, GlobStyle style) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    auto r = GlobMatch(c.pattern, c.name, style);
    if (c.bad) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "syntax error in pattern");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.match);
  }
}

// Here the backslash is an ordinary character and the separator: "C:?a" must not match across it.
// The pattern "x\*\[" has its open class in a later chunk than the mismatch with "y", so it shows
// that the rest of a failed pattern is still checked.
TEST(GlobMatch, WindowsPaths) {
  run({
          {"C:\\Windows\\*", "C:\\Windows\\notepad.exe", true, false},
          {"C:\\Windows\\*", "C:\\Windows\\System32", true, false},
          {"C:\\Windows\\*", "C:\\Windows\\System32\\drivers", false, false},
          {"C:\\Windows\\*", "c:\\windows\\notepad.exe", false, false},
          {"C:\\Data", "C:\\Data", true, false},
          {"C:\\Data", "C:\\Data\\file.txt", false, false},
          {"C:\\Windows\\", "C:\\Windows\\", true, false},
          {"C:\\ProgramData", "C:\\ProgramData", true, false},
          {"C:\\*\\x.dll", "C:\\Windows\\x.dll", true, false},
          {"C:\\*.dll", "C:\\a\\b.dll", false, false},
          {"C:\\?", "C:\\a", true, false},
          {"C:?a", "C:\\a", false, false},
          {"C:\\[a-c]x", "C:\\bx", true, false},
          {"C:\\[^a-c]x", "C:\\bx", false, false},
          {"C:\\[^a-c]x", "C:\\dx", true, false},
          {"C:\\[\\]x", "C:\\\\x", true, false},  // no escape: "[\\]" is a class of the backslash
          {"*", "a\\b", false, false},
          {"*", "ab", true, false},
          {"a*b*c", "axxbyyc", true, false},
          {"C:\\[ä]", "C:\\ä", true, false},
          {"C:\\[", "C:\\a", false, true},
          {"C:\\[a-", "C:\\a", false, true},
          {"C:\\[]a]", "C:\\a", false, true},
          {"x\\*\\[", "y", false, true},
          {"/test", "/test", true, false},
      },
      GlobStyle::kWindows);
}

TEST(GlobMatch, PosixPaths) {
  // The same text "C:\Windows\" that matches itself in the Windows table is malformed here,
  // because its last backslash has no character to escape.
  run({
          {"/etc/*", "/etc/passwd", true, false},
          {"/etc/*", "/etc/ssh/sshd_config", false, false},
          {"/usr/bin", "/usr/bin", true, false},
          {"/a/\\*", "/a/*", true, false},
          {"/a/\\*", "/a/b", false, false},
          {"/a/[\\]]", "/a/]", true, false},
          {"/a?b", "/a/b", false, false},
          {"C:\\Windows\\", "/test", false, true},
          {"/a/\\", "/a/", false, true},
          {"[", "/test", false, true},
      },
      GlobStyle::kPosix);
}

}  // namespace
}  // namespace kv
