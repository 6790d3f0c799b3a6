/*
 * Runs real /bin/sh processes through the executor and checks exit texts, output delivery,
 * cancellation, open descriptors and teardown. A test shapes a Cmd, attaches writers, calls Start
 * and then waits through a bounded wait that turns a hang into a failure. Output reaches the test
 * through a collector that is locked on both sides, because chunks may arrive on another thread.
 * Scripts that must be caught in mid-run first print a line, and the test waits for it before it
 * cancels or destroys anything.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "client/system/cmd_executor.h"

namespace kivet::system {
namespace {

using namespace std::chrono_literals;

// Generous: only a hang trips it.
constexpr auto kHang = 60s;

// The script travels as one argument after "-c", so the shell parses the whole text and nothing
// needs quoting here. The background context is never cancelled; a test that wants to cancel
// replaces Ctx before Start.
Cmd shellCmd(const std::string& script) {
  Cmd c = DefaultForm("/bin/sh", "-c");
  c.Args.push_back(script);
  c.Ctx = kv::Context::Background();
  return c;
}

// Collects a stream and lets a test wait for a text in it.
struct OutputCollector {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;  // guarded by mu

  // The writer keeps a pointer to this collector, so the collector must outlive every call. The
  // local collectors in run therefore depend on no writer being called after Wait has returned.
  OutputWriter writer() {
    return [this](std::string_view chunk) {
      {
        std::lock_guard lk(mu);
        data.append(chunk);
      }
      cv.notify_all();
      return kv::Error();
    };
  }
  // Searches all the text gathered so far, not the newest chunk, so a text split over two chunks
  // or delivered before the call is still found. Returns false when kHang runs out.
  bool waitFor(std::string_view text) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kHang, [&] { return data.find(text) != std::string::npos; });
  }
  std::string get() {
    std::lock_guard lk(mu);
    return data;
  }
};

// The state letter follows the bracketed command name, as in "4711 (sleep) S 1", which is why the
// bracket is part of the search. A missing stat file means the pid no longer exists.
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // A zombie nobody reaps is dead all the same.
  return line.find(") Z ") != std::string::npos;
}

// The result is too high by three: it includes ".", ".." and the descriptor opendir itself holds.
// Only the difference between two calls means anything.
int countOpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

class CmdExecutorPosix : public ::testing::Test {
 protected:
  // Wait, failing the test instead of hanging it.
  kv::Error waitBounded(Cmd& c) {
    auto f = std::async(std::launch::async, [&] { return executor->Wait(c); });
    if (f.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "Wait hangs";
      // The negative pid addresses the whole process group led by the child. Killing it lets Wait
      // return; otherwise the get below would block for ever and the failure would never be
      // reported.
      kill(-c.Pid, SIGKILL);
    }
    return f.get();
  }
  struct Run {
    kv::Error start, wait;
    std::string out, err;
    int pid = 0;
  };
  Run run(Cmd c) {
    OutputCollector out, err;
    c.Stdout = out.writer();
    c.Stderr = err.writer();
    Run r;
    r.start = executor->Start(c);
    // An error value tests true when it holds an error. After a failed Start there is nothing to
    // wait for, so pid stays 0 and both texts stay empty.
    if (r.start) return r;
    r.pid = c.Pid;
    r.wait = waitBounded(c);
    r.out = out.get();
    r.err = err.get();
    return r;
  }

  std::shared_ptr<CmdExecutor> executor = NewCmdExecutorImpl(Logger());
};

TEST_F(CmdExecutorPosix, OutcomeAndOutput) {
  struct Case {
    const char* name;
    std::string script, out, err, wantErr;
  };
  // A death by signal reads "exit status 1" whatever the signal was, not 137 as a shell would
  // report it. The cat case ends only if standard input is at its end from the start.
  const Case cases[] = {
      {"exit 0", "echo out; echo err >&2", "out\n", "err\n", ""},
      {"exit 3", "printf x; exit 3", "x", "", "exit status 3"},
      {"killed by a signal", "kill -9 $$", "", "", "exit status 1"},
      {"standard input is empty", "cat; echo end", "end\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run r = run(shellCmd(c.script));
    ASSERT_FALSE(r.start) << r.start.text();
    EXPECT_EQ(r.wait.text(), c.wantErr);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Reaped: no zombie left behind.
    EXPECT_EQ(waitpid(r.pid, nullptr, WNOHANG), -1);
    // ECHILD shows that the pid is no longer a child of this process. A child still running would
    // have given 0, and an unreaped one its own pid.
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST_F(CmdExecutorPosix, StartErrors) {
  const std::string plain = (std::filesystem::temp_directory_path() / ("kivet-plain-" + std::to_string(getpid()))).string();
  std::ofstream(plain) << "not a program\n";
  // With no execute bit set for anyone, exec is refused even to root, so the case holds under any
  // account.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    std::string program, dir, want;
  };
  const Case cases[] = {
      {"missing path", "/nonexistent", "", "fork/exec /nonexistent: no such file or directory"},
      {"not on the search path", "kivet-no-such-program", "",
       "exec: \"kivet-no-such-program\": executable file not found in $PATH"},
      {"not executable", plain, "", "fork/exec " + plain + ": permission denied"},
      {"missing working directory", "/bin/sh", "/nonexistent-dir", "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd = DefaultForm(c.program, "-c");
    cmd.Dir = c.dir;
    EXPECT_EQ(executor->Start(cmd).text(), c.want);
    // A failed Start must leave the Cmd as not started, so that Wait answers at once.
    EXPECT_EQ(executor->Wait(cmd).text(), "exec: not started");
  }
  std::filesystem::remove(plain);
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  ctx->cancel();
  Cmd cmd = shellCmd("exit 0");
  cmd.Ctx = ctx;
  EXPECT_EQ(executor->Start(cmd).text(), "context canceled");
}

TEST_F(CmdExecutorPosix, ProgramFoundAlongThePathInItsDirectory) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kivet-cmd-dir-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Cmd c = shellCmd("pwd");
  c.Program = "sh";
  c.Dir = dir.string();
  Run r = run(c);
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the folder behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.start) << r.start.text();
  EXPECT_FALSE(r.wait) << r.wait.text();
  // pwd may print the path with symbolic links resolved, so the expected one is resolved too. Only
  // the parent can be made canonical, because the folder itself is already gone.
  EXPECT_EQ(r.out, std::filesystem::canonical(std::filesystem::temp_directory_path()).string() + "/" +
                       dir.filename().string() + "\n");
}

// Checks that a stream is exactly "1\n2\n...\nN\n" chunk by chunk, holding only a partial line.
struct SequenceCheck {
  std::string partial;
  long next = 1;
  bool inOrder = true;
  size_t maxChunk = 0;
  // A chunk may end inside a number: "12" stays in partial until "3\n" completes 123. next
  // advances on a mismatch as well, so at the end it is the number of lines plus one.
  kv::Error take(std::string_view chunk) {
    maxChunk = std::max(maxChunk, chunk.size());
    for (char ch : chunk) {
      if (ch != '\n') {
        partial += ch;
        continue;
      }
      if (partial != std::to_string(next)) inOrder = false;
      ++next;
      partial.clear();
    }
    return {};
  }
};

TEST_F(CmdExecutorPosix, LargeOutputOnBothStreamsArrivesWholeAndInOrder) {
  constexpr long kLines = 3'000'000;  // about 20 MB on each stream
  SequenceCheck out, err;
  // Both streams fill at the same time, so an executor that drained one pipe before the other
  // would stall. The closing wait keeps the shell alive until the background seq has finished.
  Cmd c = shellCmd("seq 1 " + std::to_string(kLines) + " & seq 1 " + std::to_string(kLines) + " >&2; wait");
  c.Stdout = [&](std::string_view s) { return out.take(s); };
  c.Stderr = [&](std::string_view s) { return err.take(s); };
  ASSERT_FALSE(executor->Start(c));
  EXPECT_FALSE(waitBounded(c));
  for (auto* s : {&out, &err}) {
    EXPECT_TRUE(s->inOrder);
    EXPECT_EQ(s->next, kLines + 1);
    EXPECT_EQ(s->partial, "");
    // A writer gets pieces, never the stream gathered up.
    EXPECT_LE(s->maxChunk, 1u << 20);
  }
}

TEST_F(CmdExecutorPosix, FailedWriterDropsTheRestAndTheProcessEnds) {
  struct Case {
    int exitCode;
    std::string want;
  };
  // The exit status takes precedence: the writer's error is reported only when the process itself
  // exits with 0.
  for (const auto& c : {Case{0, "stream closed"}, Case{3, "exit status 3"}}) {
    SCOPED_TRACE(c.exitCode);
    size_t taken = 0, calls = 0, callsAfterFailure = 0;
    OutputCollector err;
    // Ten times more than the writer accepts. The rest must still be drained for head to finish,
    // and "tail" shows that the script went on and that the other stream was not cut off.
    Cmd cmd = shellCmd("head -c 10000000 /dev/zero; echo tail >&2; exit " + std::to_string(c.exitCode));
    cmd.Stdout = [&](std::string_view s) -> kv::Error {
      if (taken >= 1'000'000) {
        ++callsAfterFailure;
        return kv::Error("stream closed");
      }
      ++calls;
      taken += s.size();
      return taken >= 1'000'000 ? kv::Error("stream closed") : kv::Error();
    };
    cmd.Stderr = err.writer();
    ASSERT_FALSE(executor->Start(cmd));
    EXPECT_EQ(waitBounded(cmd).text(), c.want);
    EXPECT_GE(taken, 1'000'000u);
    EXPECT_EQ(callsAfterFailure, 0u);
    EXPECT_EQ(err.get(), "tail\n");
  }
}

TEST_F(CmdExecutorPosix, CancelKillsTheProcessGroup) {
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  OutputCollector out;
  Cmd c = shellCmd("sleep 1000 & echo $!; sleep 1000");
  c.Ctx = ctx;
  c.Stdout = out.writer();
  ASSERT_FALSE(executor->Start(c));
  // The newline proves that the whole pid has arrived, so stoi cannot read half a number.
  ASSERT_TRUE(out.waitFor("\n"));
  int grandchild = std::stoi(out.get());
  ctx->cancel();
  EXPECT_EQ(waitBounded(c).text(), "exit status 1");
  // The grandchild is not ours to wait for, so its end is polled for.
  auto until = std::chrono::steady_clock::now() + kHang;
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(grandchild));
}

TEST_F(CmdExecutorPosix, BackgroundChildHoldingThePipeDoesNotHoldWait) {
  OutputCollector out;
  // The sleeper inherits both output pipes and keeps them open, so end of file does not come when
  // the shell exits.
  Cmd c = shellCmd("sleep 1000 & echo $!; echo done >&2");
  c.Stdout = out.writer();
  OutputCollector err;
  c.Stderr = err.writer();
  ASSERT_FALSE(executor->Start(c));
  EXPECT_FALSE(waitBounded(c));
  EXPECT_EQ(err.get(), "done\n");
  int sleeper = std::stoi(out.get());
  // A normal exit leaves background children alone, unlike a cancel, so the test has to kill this
  // one itself.
  EXPECT_FALSE(processGone(sleeper));
  kill(sleeper, SIGKILL);
}

TEST_F(CmdExecutorPosix, DescriptorsStayWithTheAgent) {
  // Without close-on-exec, as a careless library might open it.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // Taken with the stray descriptor already open, so it is in both counts and cancels out.
  const int before = countOpenDescriptors();
  Run r = run(shellCmd("[ -e /proc/self/fd/" + std::to_string(stray) + " ] && echo inherited; ls /proc/self/fd | wc -l"));
  EXPECT_FALSE(r.wait) << r.wait.text();
  // 0, 1, 2 and the one ls reads the folder with.
  EXPECT_EQ(r.out, "4\n");

  // Three ways a run can end early follow: a failed start, a failing writer and a cancel. Each
  // must give back every descriptor it opened.
  Cmd missing = DefaultForm("/nonexistent", "");
  EXPECT_TRUE(executor->Start(missing));
  Cmd failing = shellCmd("head -c 1000000 /dev/zero");
  failing.Stdout = [](std::string_view) { return kv::Error("closed"); };
  ASSERT_FALSE(executor->Start(failing));
  EXPECT_EQ(waitBounded(failing).text(), "closed");
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  Cmd killed = shellCmd("sleep 1000");
  killed.Ctx = ctx;
  ASSERT_FALSE(executor->Start(killed));
  ctx->cancel();
  EXPECT_EQ(waitBounded(killed).text(), "exit status 1");
  EXPECT_EQ(countOpenDescriptors(), before);
  close(stray);
}

TEST_F(CmdExecutorPosix, DestroyingTheExecutorKillsWhatStillRuns) {
  OutputCollector out;
  Cmd c = shellCmd("echo $$; sleep 1000");
  c.Stdout = out.writer();
  ASSERT_FALSE(executor->Start(c));
  ASSERT_TRUE(out.waitFor("\n"));
  // Drops the owning pointer, so the destructor runs here. The check after it does not poll: the
  // process must be dead by the time the destructor returns.
  executor.reset();
  EXPECT_TRUE(processGone(c.Pid));
}

}  // namespace
}  // namespace kivet::system
