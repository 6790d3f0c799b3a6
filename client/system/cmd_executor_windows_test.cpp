/*
 * Runs real batch files and command interpreter calls through an executor and checks exit texts,
 * captured output, cancellation and start errors. The fixture gives each test a folder named after
 * it, holding the scripts that the test writes, and removes it afterwards. Most tests hand a
 * command to run(), which attaches collectors, starts it and waits with a time limit; the cancel
 * and missing-program tests call the executor directly, as they need control between the steps.
 */
#include <gtest/gtest.h>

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

// Collects one stream. The writer keeps a pointer to this object, so the object must outlive the
// command that writes to it.
struct WinOutput {
  std::mutex mu;
  std::string data;  // guarded by mu
  OutputWriter writer() {
    return [this](std::string_view chunk) {
      std::lock_guard lk(mu);
      data.append(chunk);
      return kv::Error();
    };
  }
  std::string get() {
    std::lock_guard lk(mu);
    return data;
  }
};

class CmdExecutorWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank in the folder name: the command interpreter form must quote the script path.
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("kivet cmd executor ") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    // Binary mode keeps "\r\n" as written; text mode would make it "\r\r\n". The unnamed stream
    // closes at the end of the statement, so the script is complete before anything runs it.
    std::ofstream(path, std::ios::binary) << body;
    return path.string();
  }
  struct Run {
    kv::Error start, wait;
    std::string out, err;
  };
  Run run(Cmd& c) {
    WinOutput out, err;
    c.Stdout = out.writer();
    c.Stderr = err.writer();
    Run r;
    r.start = executor->Start(c);
    // After a failed start there is nothing to wait for, so wait, out and err stay empty.
    if (r.start) return r;
    auto f = std::async(std::launch::async, [&] { return executor->Wait(c); });
    if (f.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "Wait hangs";
    }
    r.wait = f.get();
    // The streams are copied only after Wait has returned; an earlier copy could be cut short.
    r.out = out.get();
    r.err = err.get();
    return r;
  }

  std::filesystem::path dir_;
  std::shared_ptr<CmdExecutor> executor = NewCmdExecutorImpl(Logger());
};

TEST_F(CmdExecutorWindows, BatchFileThroughTheCommandInterpreter) {
  // No blank stands before ">&2", because echo would print it as part of the text.
  std::string bat = script("job.bat", "@echo hello\r\n@echo oops>&2\r\n@exit /b 3\r\n");
  auto cmd = executor->New(kv::Context::Background(), CmdExecutorContext{{"", nullptr}, bat, dir_.string()});
  ASSERT_TRUE(cmd->CmdLine.has_value());
  Run r = run(*cmd);
  ASSERT_FALSE(r.start) << r.start.text();
  EXPECT_EQ(r.wait.text(), "exit status 3");
  EXPECT_EQ(r.out, "hello\r\n");
  EXPECT_EQ(r.err, "oops\r\n");
}

TEST_F(CmdExecutorWindows, ArgumentsAreQuoted) {
  Cmd c = DefaultForm(getInterpreterAbsolutePath("cmd"), "/c");
  // One argument with a blank in it: the status 5 shows that the interpreter got it as the command
  // "exit 5".
  c.Args.push_back("exit 5");
  c.Ctx = kv::Context::Background();
  Run r = run(c);
  ASSERT_FALSE(r.start) << r.start.text();
  EXPECT_EQ(r.wait.text(), "exit status 5");
}

TEST_F(CmdExecutorWindows, CancelEndsTheProcess) {
  // The loop has no exit of its own, so only the cancellation can end it.
  std::string bat = script("loop.bat", "@echo started\r\n:again\r\n@goto again\r\n");
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  auto cmd = executor->New(ctx, CmdExecutorContext{{"cmd", nullptr}, bat, ""});
  std::promise<void> started;
  std::once_flag once;
  cmd->Stdout = [&](std::string_view) {
    // Output may arrive in several chunks, and a second set_value on the same promise would throw.
    std::call_once(once, [&] { started.set_value(); });
    return kv::Error();
  };
  ASSERT_FALSE(executor->Start(*cmd));
  // Waiting for the first output proves that the script is running, so the cancellation cannot
  // come before its start.
  ASSERT_EQ(started.get_future().wait_for(kHang), std::future_status::ready);
  ctx->cancel();
  auto f = std::async(std::launch::async, [&] { return executor->Wait(*cmd); });
  ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(f.get().text(), "exit status 1");
}

TEST_F(CmdExecutorWindows, MissingProgram) {
  Cmd c = DefaultForm("kivet-no-such-program", "x");
  EXPECT_EQ(executor->Start(c).text(), "exec: \"kivet-no-such-program\": executable file not found in %PATH%");
  // A path with a folder is not reported as missing from the search path; the failure comes from
  // the start itself. Only the prefix is compared, as the rest is system text.
  Cmd d = DefaultForm((dir_ / "missing.exe").string(), "x");
  EXPECT_NE(executor->Start(d).text().find("fork/exec "), std::string::npos);
}

}  // namespace
}  // namespace kivet::system
