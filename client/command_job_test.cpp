// The run_cmd handler and the job observer, with a fake process facility and a fake server
// connection: refusals, the result record, timeouts, the stream channels and the clean-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "client/command.h"
#include "client/system/fakes.h"
#include "lib/base/u8path.h"
#include "tests/fakes/fake_channel.h"
#include "tests/fakes/fake_ssh.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/read_file.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace kivet {
namespace {

namespace fs = std::filesystem;
using testing::B;
using kv::ssh::Bytes;

// Plays processes: each one writes the chunks it is given, then ends with the given outcome,
// or runs until its token is cancelled.
class FakeCmdExecutor : public system::CmdExecutor {
 public:
  // Wait reads this on the runner's waiter task without taking mu_, so a test has to set it before
  // it starts the job and may change it again only once the runner has been reset.
  struct Behaviour {
    // Each string goes to the writer as one chunk, so where a test splits its text decides what
    // the output buffers see per write.
    std::vector<std::string> stdOut, stdErr;
    // Empty means a clean exit, unless a writer failed; a set value hides a writer's error.
    kv::Error exit;
    bool runsUntilKilled = false;
  };
  Behaviour behaviour;
  // When set, Start fails before it hands out a pid or records the script and the token, so
  // scripts() and tokens() stay as they were.
  kv::Error startErr;
  // Atomic because the waiter task counts while the test polls. It goes up before the write, so a
  // chunk whose write blocks is already counted.
  std::atomic<int> chunksOffered{0};

  // Records the context even when Start fails later, so an empty contexts() proves that a request
  // was refused before a process was set up. The script path goes into Args[0], where Start looks
  // for it, and ctx is the token that later kills the process.
  std::shared_ptr<system::Cmd> New(const kv::ContextPtr& ctx, const system::CmdExecutorContext& c) override {
    std::lock_guard lk(mu_);
    contexts_.push_back(c);
    auto cmd = std::make_shared<system::Cmd>();
    cmd->Program = "fake";
    cmd->Args = {c.Command};
    cmd->Ctx = ctx;
    return cmd;
  }
  kv::Error Start(system::Cmd& cmd) override {
    if (startErr) return startErr;
    std::lock_guard lk(mu_);
    cmd.Pid = nextPid_++;
    // Read now, because the job deletes its script when it ends; a test that looked after result()
    // would find no file.
    scripts_.push_back(testing::ReadFile(kv::PathFromUTF8(cmd.Args[0])));
    tokens_.push_back(cmd.Ctx);
    return {};
  }
  // Plays the whole output before it waits or returns, first stdout and then stderr, on the task
  // that called it. A write that blocks therefore holds up Wait itself, which is what the blocked
  // stream test relies on.
  kv::Error Wait(system::Cmd& cmd) override {
    kv::Error writeErr;
    auto copy = [&](const system::OutputWriter& w, const std::vector<std::string>& chunks) {
      for (const auto& c : chunks) {
        if (!w) return;
        ++chunksOffered;
        if (auto e = w(c)) {
          // Only the first failure is kept. It ends the copying of its own stream, while the other
          // stream still gets its turn.
          if (!writeErr) writeErr = e;
          return;
        }
      }
    };
    copy(cmd.Stdout, behaviour.stdOut);
    copy(cmd.Stderr, behaviour.stdErr);
    if (behaviour.runsUntilKilled) {
      // Blocks until the process token is cancelled, whether by the run token or by the runner's
      // stop. The result is then fixed: neither exit nor a write error is looked at.
      cmd.Ctx->wait();
      return kv::Error("exit status 1");
    }
    return behaviour.exit ? behaviour.exit : writeErr;
  }

  std::vector<system::CmdExecutorContext> contexts() {
    std::lock_guard lk(mu_);
    return contexts_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard lk(mu_);
    return scripts_;
  }
  std::vector<kv::ContextPtr> tokens() {
    std::lock_guard lk(mu_);
    return tokens_;
  }

 private:
  std::mutex mu_;
  int nextPid_ = 100;
  std::vector<system::CmdExecutorContext> contexts_;  // guarded by mu_, like the fields below
  std::vector<std::string> scripts_;                   // each script's content at Start
  std::vector<kv::ContextPtr> tokens_;
};

// A server connection that accepts the agent's stream channels and notes what was open when
// a cmd_result arrived.
class StreamingConnection : public testing::FakeConnection {
 public:
  std::string failOpen;  // a channel type to refuse
  // Taken over when a channel is opened, so a test that wants a small window sets it before the
  // request.
  size_t window = 256 * 1024;

  // The attempt is noted before the refusal is decided, so opened() also lists refused channels
  // while pairs() holds accepted ones only. The runner gets the agent end; the pair kept here lets
  // the test read the server end afterwards.
  kv::Result<std::shared_ptr<kv::ssh::Channel>> openChannel(const std::string& type, const Bytes& extra) override {
    std::lock_guard lk(mu_);
    opened_.push_back({type, testing::S(extra)});
    if (type == failOpen) return kv::Error("ssh: rejected: administratively prohibited (no " + type + ")");
    auto pair = testing::MakeChannelPair(window);
    pairs_.push_back(pair);
    return std::shared_ptr<kv::ssh::Channel>(pair.agent);
  }
  kv::Result<kv::ssh::GlobalReply> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) override {
    {
      std::lock_guard lk(mu_);
      // Looks at the channels before the request is passed on and never goes back to false, so one
      // channel closed too early is enough to show that the streams ended ahead of the result.
      for (const auto& p : pairs_) closedAtResult_ = closedAtResult_ || p.agent->closed();
    }
    return FakeConnection::sendRequest(type, wantReply, payload);
  }

  std::vector<std::pair<std::string, std::string>> opened() {
    std::lock_guard lk(mu_);
    return opened_;
  }
  std::vector<testing::ChannelPair> pairs() {
    std::lock_guard lk(mu_);
    return pairs_;
  }
  bool closedAtResult() {
    std::lock_guard lk(mu_);
    return closedAtResult_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> opened_;  // guarded by mu_, like the fields below
  std::vector<testing::ChannelPair> pairs_;
  bool closedAtResult_ = false;
};

// What the server's side of a stream channel received, up to its end.
std::string drain(testing::FakeChannel& server) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    // A failed read is taken as the end of the stream. Tests call this after the job has closed
    // its channels, so the loop has an end to reach.
    auto n = server.read(buf, sizeof buf);
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Holds one job runner and the fakes around it. The runner is built at the first run(), with
// copies of the pointers it needs: a test can swap executor_ before that, but afterwards must
// reset runner_ for the swap to count. Settings are different, since the handler reads the shared
// config anew for each request.
class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number and the test's name keep test processes that run side by side out of each
    // other's directories.
    root_ = fs::temp_directory_path() / ("kivet-jobs-" + std::to_string(std::random_device{}()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "scripts");
    Config& c = holder_->config();
    c.Client.DataDir = kv::PathToUTF8(root_);
    c.RemoteCommands.Enabled = true;
    c.RemoteCommands.SendBackLimit = 1024;
    // With the order "allow", "deny" a command must match the first list and miss the second:
    // "echo hi" passes, "rm -rf /" matches neither list and is refused, and "echo a; rm b" matches
    // both and is refused too.
    c.RemoteCommands.Allow = std::vector<std::string>{"^echo "};
    c.RemoteCommands.Deny = std::vector<std::string>{";"};
    c.RemoteCommands.Order = std::vector<std::string>{"allow", "deny"};
    c.RemoteScripts.Enabled = true;
    // The policy matches against the compiled expressions, not the pattern texts, so this has to
    // follow the assignments above. A test that changed Allow or Deny would have to call it again.
    ASSERT_TRUE(ParseRemoteCommands(c.RemoteCommands).ok());
    conn_ = std::make_shared<StreamingConnection>();
    current_ = conn_;
  }
  void TearDown() override {
    // Joins the job tasks first, as they may still use the scripts directory that is removed next.
    runner_.reset();
    fs::remove_all(root_);
  }

  Config& cfg() { return holder_->config(); }
  JobRunner& runner() {
    if (!runner_) {
      runner_ = std::make_unique<JobRunner>(JobRunner::Options{
          .config = holder_,
          .executor = executor_,
          .detector = detector_,
          .logger = logs_.logger(),
          .currentConn = [this]() -> std::optional<sshClientConnection> {
            // Called on an observer's task when it sends its result, while the test may be
            // replacing the connection.
            std::lock_guard lk(currentMu_);
            if (!current_) return std::nullopt;
            return sshClientConnection{current_, "127.0.0.1:1"};
          },
      });
    }
    return *runner_;
  }
  // The request arrives on conn_, but the result goes to whatever current_ holds when the job
  // ends. SetUp makes them the same; tests that separate the two check which one is used.
  kv::Result<RunCmdResponse> run(const std::string& payload) {
    return runner().HandleRunCmdRequest(runToken_, sshClientConnection{conn_, "127.0.0.1:1"}, B(payload));
  }
  // The one cmd_result, once the observer has finished with its job.
  Job result() {
    // The observer cleans up after it has sent the result, so this log line means the sending is
    // over. The log is kept across runners, hence the running count: the second call waits for the
    // second deletion instead of being satisfied by the first.
    EXPECT_TRUE(logs_.waitForCount("deleted script", ++finished_));
    return sentJob();
  }
  // Expects exactly one request on conn_, so a test that runs several jobs gives each a new
  // connection. On a failed check it returns an empty job, which lets the caller's own checks
  // still run.
  Job sentJob() {
    auto sent = conn_->sent();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].type, "cmd_result");
    EXPECT_FALSE(sent[0].wantReply);
    auto job = DecodeJob(sent[0].payload);
    EXPECT_TRUE(job.ok()) << job.error().text();
    return job.ok() ? job.value() : Job{};
  }
  bool scriptsDirEmpty() const { return fs::is_empty(root_ / "scripts"); }

  fs::path root_;
  std::shared_ptr<ClientConfigHolder> holder_ = std::make_shared<ClientConfigHolder>();
  std::shared_ptr<FakeCmdExecutor> executor_ = std::make_shared<FakeCmdExecutor>();
  std::shared_ptr<system::FakeCommandRunner> detector_ = std::make_shared<system::FakeCommandRunner>();
  testing::LogCapture logs_;
  // Parent of each process token made by run(); cancelling it ends those processes without
  // stopping the runner.
  const kv::ContextPtr runToken_ = kv::Context::WithCancel(kv::Context::Background());
  std::shared_ptr<StreamingConnection> conn_;
  std::mutex currentMu_;
  std::shared_ptr<kv::ssh::Connection> current_;  // guarded by currentMu_
  size_t finished_ = 0;  // jobs whose end result() has seen
  // Declared last, so it is destroyed first and its tasks are joined while the log, the mutex and
  // the connection they use still exist.
  std::unique_ptr<JobRunner> runner_;
};

// Several payloads break more than one rule, and the text expected shows which check comes first.
// Broken JSON with commands disabled reports the disabled setting, and a script is turned away by
// the scripts setting before its text is judged.
TEST_F(JobRunnerTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    void (*edit)(Config&);
    std::string payload;
    std::string want;  // the start of the reply's text
  } cases[] = {
      {"disabled, payload not even JSON", [](Config& c) { c.RemoteCommands.Enabled = false; }, "{not json",
       "remote commands execution is disabled"},
      {"disabled, valid job", [](Config& c) { c.RemoteCommands.Enabled = false; }, R"({"command":"echo hi"})",
       "remote commands execution is disabled"},
      {"not JSON", [](Config&) {}, "{not json", "failed to decode requested job: "},
      {"wrong type", [](Config&) {}, R"({"command":1})",
       "failed to decode requested job: json: cannot unmarshal number into field command of type string"},
      {"script while scripts are off, denied text", [](Config& c) { c.RemoteScripts.Enabled = false; },
       R"({"command":"rm -rf /; x","is_script":true})", "remote scripts are disabled"},
      {"command outside the allow list", [](Config&) {}, R"({"command":"rm -rf /"})",
       "command is not allowed: rm -rf /"},
      {"command on the deny list", [](Config&) {}, R"({"command":"echo a; rm b"})",
       "command is not allowed: echo a; rm b"},
      {"scripts directory missing", [](Config& c) { c.Client.DataDir += "/nowhere"; }, R"({"command":"echo hi"})",
       "script directory "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner reads this same object, so the edit reaches it at once and has to be undone
    // before the next case. The copy carries the compiled expressions along.
    Config saved = cfg();
    c.edit(cfg());
    auto r = run(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), StartsWith(c.want));
    cfg() = saved;
  }
  // The last case gets furthest and fails while creating the script, which still comes before the
  // channels and the process.
  EXPECT_TRUE(executor_->contexts().empty());
  EXPECT_TRUE(conn_->opened().empty());
  EXPECT_TRUE(scriptsDirEmpty());
}

TEST_F(JobRunnerTest, MissingScriptsDirectoryNamesIt) {
  fs::remove_all(root_ / "scripts");
  auto r = run(R"({"command":"echo hi"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "script directory " + kv::PathToUTF8(root_ / "scripts") + " does not exist");
}

// Follows one script job from the payload to the process and back in the result. Its text would
// fail the policy twice, as it does not start with "echo " and contains ";", but scripts are not
// matched against the lists. The unknown "extra" key must not cause a refusal.
TEST_F(JobRunnerTest, RunsAndReportsTheJob) {
  // The summary's closing tag comes in a later chunk than its text, so the summary has to be put
  // together across writes.
  executor_->behaviour.stdOut = {"hello\n<summary>done", "</summary>\n"};
  executor_->behaviour.stdErr = {"warn\n"};
  executor_->behaviour.exit = kv::Error("exit status 3");
  cfg().InterpreterAliases = std::map<std::string, std::string>{{"sh", "/bin/sh"}};
  const std::string payload =
      R"({"jid":"j1","client_id":"c1","command":"#!/bin/sh\necho ok; exit 3","cwd":"/tmp","interpreter":"sh",)"
      R"("timeout_sec":30,"is_sudo":true,"is_script":true,"created_by":"admin","multi_job_id":"m","extra":1})";
  auto r = run(payload);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Pid, 100);

  Job job = result();
  EXPECT_EQ(job.JID, "j1");
  EXPECT_EQ(job.ClientID, "c1");
  EXPECT_EQ(job.CreatedBy, "admin");
  EXPECT_EQ(job.MultiJobID, "m");
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Error, "exit status 3");
  EXPECT_EQ(job.PID, 100);
  // The job's time has been through JSON and back, so equality also demands that the encoding
  // keeps the clock's full precision.
  EXPECT_EQ(job.StartedAt, r->StartedAt);
  ASSERT_TRUE(job.FinishedAt.has_value());
  EXPECT_GE(*job.FinishedAt, r->StartedAt);
  ASSERT_TRUE(job.Result.has_value());
  EXPECT_EQ(job.Result->StdOut, "hello\n<summary>done</summary>\n");
  EXPECT_EQ(job.Result->StdErr, "warn\n");
  EXPECT_EQ(job.Result->Summary, "done");

  auto ctxs = executor_->contexts();
  ASSERT_EQ(ctxs.size(), 1u);
  EXPECT_EQ(ctxs[0].Interpreter.InterpreterNameFromInput, "sh");
  // Compares addresses: the executor is given a pointer into the live config rather than a copy of
  // the map.
  EXPECT_EQ(ctxs[0].Interpreter.InterpreterAliases, &*cfg().InterpreterAliases);
  EXPECT_EQ(fs::path(ctxs[0].Command).parent_path(), root_ / "scripts");
  EXPECT_EQ(ctxs[0].WorkingDir, "/tmp");
  EXPECT_TRUE(ctxs[0].IsSudo);
  EXPECT_TRUE(ctxs[0].HasShebang);
  EXPECT_EQ(executor_->scripts(), std::vector<std::string>{"#!/bin/sh\necho ok; exit 3"});
  EXPECT_TRUE(scriptsDirEmpty());
  EXPECT_TRUE(conn_->opened().empty());
  EXPECT_TRUE(logs_.contains("failed to run command[jid=\"j1\",pid=100]:\ncmd:\n#!/bin/sh"));
  EXPECT_TRUE(logs_.contains("finished to observe cmd [jid=\"j1\",pid=100]"));
}

// A limit of 10 is filled exactly by "0123456789", so the following "ABCDE" is dropped and
// reported as overflow. Overflow adds to the error text but leaves the status "successful"; only
// the wait error makes it "failed", and its text comes first.
TEST_F(JobRunnerTest, OutcomesAndErrorTexts) {
  struct Case {
    std::string name;
    FakeCmdExecutor::Behaviour behaviour;
    int64_t limit;
    std::string status, error, stdOut;
  } cases[] = {
      {"success", {{"ok\n"}, {}, {}}, 1024, "successful", "", "ok\n"},
      {"stdout beyond the limit", {{"0123456789", "ABCDE"}, {}, {}}, 10, "successful",
       "overflow of stdOut buffer: maximum send_back_limit of 10 bytes exceeded", "0123456789"},
      {"failing with both over the limit", {{"0123456789ABCDE"}, {"0123456789ABCDE"}, kv::Error("exit status 2")}, 10,
       "failed",
       "exit status 2, overflow of stdOut buffer: maximum send_back_limit of 10 bytes exceeded, "
       "overflow of stdErr buffer: maximum send_back_limit of 10 bytes exceeded",
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_ = std::make_shared<StreamingConnection>();
    {
      std::lock_guard lk(currentMu_);
      current_ = conn_;
    }
    // No lock is needed: the reset at the end of the previous round has joined the waiter that
    // read the old value.
    executor_->behaviour = c.behaviour;
    cfg().RemoteCommands.SendBackLimit = c.limit;
    // The timeout must be above zero, because with zero the observer does not wait for the outcome
    // and reports "unknown" straight away.
    auto r = run(R"({"jid":"x","command":"echo x","timeout_sec":30})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    Job job = result();
    EXPECT_EQ(job.Status, c.status);
    EXPECT_EQ(job.Error, c.error);
    EXPECT_EQ(job.Result->StdOut, c.stdOut);
    runner_.reset();  // joins the job's tasks before the next case
  }
}

// With a timeout of 0 the observer gives up at once while the process lives on. Whether "early"
// has been written by then depends on the two tasks, so the result's stdout is not checked.
TEST_F(JobRunnerTest, TimeoutLeavesTheProcessRunning) {
  executor_->behaviour.runsUntilKilled = true;
  executor_->behaviour.stdOut = {"early\n"};
  auto r = run(R"({"jid":"t","command":"echo slow","timeout_sec":0})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // result() cannot be used here: it waits for the script's deletion, which comes only after the
  // process has ended.
  ASSERT_TRUE(logs_.waitForCount("finished to observe cmd", 1));
  Job job = sentJob();
  EXPECT_EQ(job.Status, "unknown");
  EXPECT_EQ(job.Error, "");
  // The process may not have opened its script yet: it stays until the process has ended.
  EXPECT_FALSE(scriptsDirEmpty());
  EXPECT_TRUE(logs_.contains("timeout (0 seconds) reached, stop observing command[jid=\"t\",pid=100]:\necho slow"));
  auto tokens = executor_->tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0]->done());

  runner_.reset();  // the agent stops: the process is killed and its waiter joined
  EXPECT_TRUE(tokens[0]->done());
  // The waiter held the last reference to the clean-up, so the script went when it was joined.
  EXPECT_TRUE(scriptsDirEmpty());
}

TEST_F(JobRunnerTest, RunTokenKillsLostConnectionDoesNot) {
  executor_->behaviour.runsUntilKilled = true;
  ASSERT_TRUE(run(R"({"jid":"k","command":"echo k","timeout_sec":30})").ok());
  auto tokens = executor_->tokens();
  ASSERT_EQ(tokens.size(), 1u);
  conn_->end(kv::Error("connection lost"));
  {
    std::lock_guard lk(currentMu_);
    current_.reset();
  }
  // Expects the wait to run out: 50 ms after the connection is lost the process token must still
  // be live.
  EXPECT_FALSE(tokens[0]->waitFor(50ms));

  runToken_->cancel();
  EXPECT_TRUE(tokens[0]->waitFor(10s));
  // The kill ends the job in the usual way and the observer tries to report it, but with no
  // current connection the result is logged as failed and dropped.
  EXPECT_TRUE(logs_.waitFor("failed to send command result to server[jid=\"k\",pid=100]: "
                            "cannot send request when conn is nil"));
  EXPECT_TRUE(logs_.waitFor("deleted script"));
  EXPECT_TRUE(conn_->sent().empty());
}

TEST_F(JobRunnerTest, ResultGoesOnTheConnectionOfThatMoment) {
  executor_->behaviour.stdOut = {"x"};
  // A plain fake is enough, since this job does not stream and opens no channels.
  auto later = std::make_shared<testing::FakeConnection>();
  {
    std::lock_guard lk(currentMu_);
    current_ = later;
  }
  ASSERT_TRUE(run(R"({"jid":"n","command":"echo n","timeout_sec":30})").ok());
  EXPECT_TRUE(logs_.waitFor("deleted script"));
  EXPECT_EQ(later->countSent("cmd_result"), 1u);
  EXPECT_TRUE(conn_->sent().empty());
}

// The limit of 5 applies to each stream separately. On stdout "abc" leaves room for 2 bytes, so
// "defgh" is cut to "de"; stderr's 4 bytes fit whole. The result and the stdout channel must show
// the same cut.
TEST_F(JobRunnerTest, StreamsOutputOnTwoChannels) {
  cfg().RemoteCommands.SendBackLimit = 5;
  executor_->behaviour.stdOut = {"abc", "defgh"};
  executor_->behaviour.stdErr = {"E1", "E2"};
  const std::string payload = R"({"jid":"s","command":"echo s","timeout_sec":30,"stream_result":true})";
  ASSERT_TRUE(run(payload).ok());
  Job job = result();
  EXPECT_EQ(job.Status, "successful");
  EXPECT_EQ(job.Result->StdOut, "abcde");

  auto opened = conn_->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], std::make_pair(std::string("stdout"), payload));
  EXPECT_EQ(opened[1], std::make_pair(std::string("stderr"), payload));
  auto pairs = conn_->pairs();
  ASSERT_EQ(pairs.size(), 2u);
  // The result is sent first and the channels are closed after it; the next two checks show that
  // they do get closed.
  EXPECT_FALSE(conn_->closedAtResult());
  EXPECT_TRUE(pairs[0].agent->closed());
  EXPECT_TRUE(pairs[1].agent->closed());
  EXPECT_EQ(drain(*pairs[0].server), "abcde");
  EXPECT_EQ(drain(*pairs[1].server), "E1E2");
}

// Nobody reads the channel, so a 26-byte chunk cannot get through a window of 4 and the waiter
// hangs inside the write. With a timeout of an hour, only the runner's stop can end the job in
// time.
TEST_F(JobRunnerTest, StopEndsAJobBlockedOnAnUnreadStream) {
  conn_->window = 4;
  executor_->behaviour.runsUntilKilled = true;
  executor_->behaviour.stdOut = {"more than the window holds"};
  ASSERT_TRUE(run(R"({"jid":"h","command":"echo h","timeout_sec":3600,"stream_result":true})").ok());
  // Gives up after about 5 seconds, so a process that never writes leads to failed checks rather
  // than an endless loop.
  for (int i = 0; i < 1000 && executor_->chunksOffered == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);  // lets the write block on the full window

  auto tokens = executor_->tokens();
  runner_.reset();  // the kill closes the channels, so the blocked write and the waiter end
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_TRUE(tokens[0]->done());
  EXPECT_TRUE(logs_.contains("deleted script"));
  // Stopping the runner does not drop the report: the observer is joined only after it has sent
  // the result of the killed job.
  EXPECT_EQ(conn_->countSent("cmd_result"), 1u);
}

// Both requests fail once the script file exists, so each has to remove it and close the channels
// it had already opened.
TEST_F(JobRunnerTest, FailuresAfterTheScriptCleanUp) {
  {
    SCOPED_TRACE("stderr channel refused");
    conn_->failOpen = "stderr";
    auto r = run(R"({"command":"echo s","stream_result":true})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "ssh: rejected: administratively prohibited (no stderr)");
    // Only the accepted stdout channel has a pair; the refused stderr channel left none.
    ASSERT_EQ(conn_->pairs().size(), 1u);
    EXPECT_TRUE(conn_->pairs()[0].agent->closed());
    EXPECT_TRUE(scriptsDirEmpty());
  }
  {
    SCOPED_TRACE("start fails");
    conn_->failOpen = "";
    executor_->startErr = kv::Error("fork/exec fake: no such file or directory");
    auto r = run(R"({"command":"echo s","stream_result":true})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "failed to start a command: fork/exec fake: no such file or directory");
    auto pairs = conn_->pairs();
    // The connection is the same as in the first block, so its one pair is still listed: 1 + 2 =
    // 3, and the pairs at 1 and 2 belong to this request.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_TRUE(pairs[1].agent->closed());
    EXPECT_TRUE(pairs[2].agent->closed());
    EXPECT_TRUE(scriptsDirEmpty());
  }
  // A job that did not start is answered by the returned error alone, with no cmd_result as well.
  EXPECT_TRUE(conn_->sent().empty());
}

// The letter ä is the single byte 0x84 in code page 850 and the two bytes C3 A4 in UTF-8. With the
// code page in use the script must hold 0x84 and the output byte 0x84 must come back as C3 A4. In
// the fallback the script keeps C3 A4, and a lone 0x84, not valid UTF-8, becomes the replacement
// character.
TEST_F(JobRunnerTest, ConsoleEncodingConvertsScriptAndOutput) {
  auto cp850 = LookupEncoding("850");
  ASSERT_TRUE(cp850.ok() && cp850.value());
  const std::string cp850Line = "Console encoding: " + cp850.value()->Name();
  const std::string replacement = "\xEF\xBF\xBD";  // the byte 0x84 read as UTF-8
  struct Case {
    std::string name;
    void (*edit)(Config&, system::FakeCommandRunner&);
    std::string logged;          // a line that must appear
    std::string script, stdOut;  // the script file's bytes; the result's stdout
  } cases[] = {
      {"detected code page 850",
       [](Config&, system::FakeCommandRunner& d) { d.output.out = "Active code page: 850\r\n"; }, cp850Line,
       "echo \x84", "\xC3\xA4"},
      {"configured alias encoding",
       [](Config& c, system::FakeCommandRunner&) {
         c.InterpreterAliasesEncodings = std::map<std::string, InterpreterAliasEncoding>{{"dos", {"850", "850"}}};
       },
       cp850Line, "echo \x84", "\xC3\xA4"},
      {"bad alias encoding runs in UTF-8",
       [](Config& c, system::FakeCommandRunner&) {
         // An entry for the interpreter settles the matter even when it is invalid: the job falls
         // back to UTF-8 and detection is not tried.
         c.InterpreterAliasesEncodings = std::map<std::string, InterpreterAliasEncoding>{{"dos", {"nope", "nope"}}};
       },
       "could not get console encoding, using UTF-8...: invalid input encoding \"nope\"", "echo \xC3\xA4",
       replacement},
      {"detection fails, runs in UTF-8", [](Config&, system::FakeCommandRunner& d) { d.output.out = "no digits"; },
       "could not detect console encoding, using UTF-8...: could not parse 'chcp' command output", "echo \xC3\xA4",
       replacement},
  };
  // An alias that points to the command interpreter gets its code pages detected.
  cfg().InterpreterAliases = std::map<std::string, std::string>{{"dos", "cmd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_ = std::make_shared<StreamingConnection>();
    {
      std::lock_guard lk(currentMu_);
      current_ = conn_;
    }
    Config saved = cfg();
    *detector_ = system::FakeCommandRunner{};
    c.edit(cfg(), *detector_);
    // A new executor makes scripts() hold this case's script alone. It takes effect because no
    // runner exists at this point, so the next run() builds one around it.
    executor_ = std::make_shared<FakeCmdExecutor>();
    executor_->behaviour.stdOut = {"\x84"};
    // The command arrives as UTF-8 text: "echo ä".
    const size_t before = logs_.count(c.logged);
    ASSERT_TRUE(run("{\"command\":\"echo \xC3\xA4\",\"interpreter\":\"dos\",\"timeout_sec\":30}").ok());
    Job job = result();
    // Compares counts because the log spans the cases and the first two expect the same line; a
    // plain search would find the earlier one.
    EXPECT_GT(logs_.count(c.logged), before) << logs_.all();
    EXPECT_EQ(executor_->scripts(), std::vector<std::string>{c.script});
    EXPECT_EQ(job.Result->StdOut, c.stdOut);
    // Comes before the config is put back, so no job task is left running while the settings
    // change.
    runner_.reset();
    cfg() = saved;
  }
}

}  // namespace
}  // namespace kivet
