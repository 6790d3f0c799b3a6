/*
 * Exercises the runner against the real shell: path search, stream separation, exit texts, large
 * output, cancellation and a failed start. Most cases pass a small script to "/bin/sh -c" and
 * compare both streams and the error text exactly.
 */
#include "client/system/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kivet::system {
namespace {

const auto kNoCancel = kv::Context::Background();

TEST(PosixRunnerTest, LookPath) {
  auto runner = NewCommandRunner();
  auto sh = runner->LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().text();
  // Only the last letter is checked, since the folder that holds sh differs between systems.
  EXPECT_EQ(sh->back(), 'h');
  EXPECT_TRUE(runner->LookPath("/bin/sh").ok());
  auto missing = runner->LookPath("kivet-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "exec: \"kivet-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(runner->LookPath("/nonexistent/sh").ok());
  EXPECT_FALSE(runner->LookPath("").ok());
}

TEST(PosixRunnerTest, OutputAndStatus) {
  struct Case {
    const char* name;
    const char* script;
    bool merge;
    const char* out;
    const char* err;
    const char* error;
    // The default lets rows without extra arguments leave this out.
    std::vector<std::string> extra = {};  // arguments after the script
  };
  const Case cases[] = {
      {"separate streams", "printf out; printf err >&2", false, "out", "err", ""},
      {"merged streams", "printf a; printf b >&2; printf c", true, "abc", "", ""},
      {"exit status", "printf x; exit 3", false, "x", "", "exit status 3"},
      {"stdin is empty", "cat; printf done", false, "done", "", ""},
      {"arguments are not split", "printf '%s|' \"$0\" \"$1\"", false, "a b|c d|", "", "", {"a b", "c d"}},
  };
  auto runner = NewCommandRunner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-c", c.script};
    // The shell takes what follows the script as $0, $1 and so on. With "a b" and "c d" the script
    // prints "a b|c d|"; splitting at blanks would give "a|b|".
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunOutput r = runner->Run(kNoCancel, "/bin/sh", args, c.merge);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.error.text(), c.error);
  }
}

TEST(PosixRunnerTest, LargeOutputOnBothStreams) {
  // More than a pipe buffer on each stream at once must not stall the child.
  auto runner = NewCommandRunner();
  RunOutput r = runner->Run(kNoCancel, "/bin/sh",
                            {"-c", "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789;"
                                   " echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"},
                            false);
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  // Each line is 40 digits and a newline, so 2000 lines make 82000 bytes per stream, above the
  // usual Linux pipe capacity of 65536.
  EXPECT_EQ(r.out.size(), 2000u * 41);
  EXPECT_EQ(r.err.size(), 2000u * 41);
}

TEST(PosixRunnerTest, ContextEndKillsTheProcessGroup) {
  auto runner = NewCommandRunner();
  auto ctx = kv::Context::WithTimeout(kNoCancel, std::chrono::milliseconds(100));
  // The grandchild holds the pipe too; only a group kill lets the run end.
  RunOutput r = runner->Run(ctx, "/bin/sh", {"-c", "printf started; sleep 30 & sleep 30; wait"}, false);
  // Output read before the kill is kept, next to the context's error.
  EXPECT_EQ(r.out, "started");
  EXPECT_EQ(r.error.text(), "context deadline exceeded");

  auto done = kv::Context::WithCancel(kNoCancel);
  // Cancelled before Run is called, so the program must not start at all; the empty output shows
  // that "ran" was never printed.
  done->cancel();
  RunOutput never = runner->Run(done, "/bin/sh", {"-c", "printf ran"}, false);
  EXPECT_EQ(never.out, "");
  EXPECT_EQ(never.error.text(), "context canceled");
}

TEST(PosixRunnerTest, StartFailure) {
  auto runner = NewCommandRunner();
  // The path goes straight to the start without a search, so the error comes from posix_spawn and
  // carries the "fork/exec" prefix.
  RunOutput r = runner->Run(kNoCancel, "/nonexistent/program", {}, false);
  EXPECT_EQ(r.error.text(), "fork/exec /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace kivet::system
