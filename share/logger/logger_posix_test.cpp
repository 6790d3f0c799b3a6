/*
 * Checks the logger through two kinds of sink: a callback that collects lines in memory, for
 * format and level filtering, and real files, for append mode, creation mode and open failure. The
 * file cases work in a temporary folder named after the process id, so test processes running side
 * by side keep apart, and it is removed at the end.
 */
#include "share/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace kivet {
namespace {

struct Captured {
  std::vector<std::string> lines;
  LogOutput output() {
    LogOutput o;
    // The callback holds a pointer to this Captured, so the object must stay in place for as long
    // as a logger writes to its output.
    o.file = std::make_shared<LineSink>([this](std::string_view l) { lines.emplace_back(l); });
    return o;
  }
};

TEST(Logger, LineFormatAndForks) {
  Captured cap;
  Logger client("client", cap.output(), LogLevel::kDebug);
  Logger tcp = client.Fork("tcp conn#%d", 1).Fork("x");
  EXPECT_EQ(tcp.Prefix(), "client: tcp conn#1: x");
  tcp.Infof("Open %s", "a");
  // The message brings its own newline; a second one would break the check on the end of lines[1].
  client.Debugf("done\n");
  ASSERT_EQ(cap.lines.size(), 2u);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} info: client: tcp conn#1: x: Open a\n)");
  EXPECT_TRUE(std::regex_match(cap.lines[0], line)) << cap.lines[0];
  EXPECT_TRUE(cap.lines[1].ends_with(" debug: client: done\n"));
}

TEST(Logger, LevelFilters) {
  struct Case {
    // A message passes when its level number is not above the logger's: kInfo (1) lets error (0)
    // and info (1) through and drops debug (2), hence 2 lines.
    LogLevel level;
    size_t want;
  } cases[] = {{LogLevel::kError, 1}, {LogLevel::kInfo, 2}, {LogLevel::kDebug, 3}};
  for (auto c : cases) {
    Captured cap;
    Logger l("p", cap.output(), c.level);
    l.Errorf("e");
    l.Infof("i");
    l.Debugf("d");
    EXPECT_EQ(cap.lines.size(), c.want);
  }
}

TEST(Logger, ParseLevel) {
  EXPECT_EQ(ParseLogLevel("debug").value(), LogLevel::kDebug);
  for (const char* bad : {"Info", "warn", ""}) {
    EXPECT_EQ(ParseLogLevel(bad).error().text(), kv::Sprintf("invalid log level: %q", bad));
  }
  EXPECT_EQ(LogLevelString(static_cast<LogLevel>(7)), "");
}

TEST(LogOutput, AppendsWith0644AndStdoutStaysOpen) {
  auto dir = std::filesystem::temp_directory_path() / ("kivet-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "agent.log").string();
  { std::ofstream(path) << "old\n"; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  LogOutput out(path);
  ASSERT_TRUE(out.Start().ok());
  Logger("client", out, LogLevel::kInfo).Infof("new");
  out.Shutdown();
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "old");
  EXPECT_TRUE(second.ends_with("info: client: new"));

  auto fresh = (dir / "fresh.log").string();
  ::umask(022);
  // A umask of 022 takes no bits from 0644, so the mode read back is exactly the one asked for.
  LogOutput out2(fresh);
  ASSERT_TRUE(out2.Start().ok());
  out2.Shutdown();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Opening creates the file but not its parent folder, so this fails.
  LogOutput bad((dir / "missing" / "x.log").string());
  EXPECT_TRUE(bad.Start().text().starts_with("can't open log file " + (dir / "missing" / "x.log").string() + ": "));

  LogOutput std_;
  ASSERT_TRUE(std_.Start().ok());
  std_.Shutdown();
  EXPECT_NE(std::fputs("", stdout), EOF);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivet
