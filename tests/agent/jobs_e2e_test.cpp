// Remote jobs of the real agent against the Go test server: outcomes and error texts, time-outs, the command policy,
// refusals, streamed output, results of jobs that end offline, the end of the agent, console encodings through test
// doubles of the Windows interpreters, and hostile loads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every command passes the policy; monitoring off keeps the agent's threads to the jobs.
std::string Config(int64_t sendBackLimit = 32) {
  // The default limit of 32 bytes is small enough for a 40-character printf to overflow it; tests
  // that need megabytes of output pass kFourMiB.
  return "[remote-commands]\nsend_back_limit = " + std::to_string(sendBackLimit) +
         "\nallow = ['.*']\ndeny = []\n[remote-scripts]\nenabled = true\n[monitoring]\nenabled = false\n";
}

// 4194304 bytes, the figure that the error text in the gibibyte test must name.
constexpr int64_t kFourMiB = 4 << 20;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The condition is tested before the deadline is looked at, so it runs at least once and once more
// after the last pause. A slow condition is not interrupted and can exceed the limit.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Alive and not a zombie.
bool Alive(pid_t pid) {
  // Signal 0 tests for existence without sending anything. Zero and negative numbers are turned
  // away first, because kill() would take them for process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or ")", so the search
  // runs from the end. In "12 (a) b) Z 1" the last ")" is followed by a space and then the state,
  // Z. A zombie still answers signal 0, hence this second look; an unreadable or short stat counts
  // as alive.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// A complete payload that tests adjust field by field. Results are looked up by jid, so each job
// on one server needs its own.
json Job(const std::string& jid, const std::string& command, int timeoutSec = 20) {
  return {{"jid", jid},
          {"client_id", "client-1"},
          {"client_name", "desk"},
          {"command", command},
          {"interpreter", "/bin/sh"},
          {"created_by", "tester"},
          {"timeout_sec", timeoutSec},
          {"multi_job_id", nullptr},
          {"is_script", false},
          {"stream_result", false}};
}

// A server and an agent with jobs enabled; the agent's scripts directory is watched.
struct Jobs {
  // Destruction runs in reverse order, so the directory outlives the agent and server objects that
  // use it.
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;

  explicit Jobs(const std::string& config = Config(), std::vector<std::string> env = {}) {
    server = Server::Start();
    if (server) agent = Agent::Start(*server, dir, Agent::Options().Config(config).Env(std::move(env)));
  }
  // The number counts registrations since the server started: 2 means that the agent has come back
  // once.
  bool ready(int regs = 1) {
    return agent && server->cmd("wait-regs " + std::to_string(regs) + " 15000") == "ok";
  }

  Reply run(const std::string& payload, int limitMs = 30000) {
    // The payload travels in hex because commands to the server are split into words, while a job
    // contains spaces and line breaks.
    auto f = Fields(server->cmd("run-cmd " + Hex(payload) + " " + std::to_string(limitMs)));
    // An answer reads "ok", the accepted flag and the reply in hex. Anything else means that the
    // agent gave no answer; the raw words then become the payload, so that a failing assertion can
    // show them.
    if (f.size() != 3 || f[0] != "ok") {
      std::string text;
      for (const auto& w : f) text += w + " ";
      return {false, false, text};
    }
    return {true, f[1] == "1", Unhex(f[2])};
  }
  // A plain string takes the overload above and is sent as it stands, which lets tests send
  // payloads that are no valid JSON.
  Reply run(const json& job) { return run(job.dump()); }

  // The end of the log: jobs with big output make it long.
  std::string logTail() const {
    std::string l = agent->log();
    return l.size() > 20000 ? l.substr(l.size() - 20000) : l;
  }

  // The run_cmd reply of a job that must start; null on a refusal (reported).
  json start(const json& job) {
    auto r = run(job);
    EXPECT_TRUE(r.sent && r.ok) << job["jid"] << ": " << r.payload << "\n" << logTail();
    // Parsing does not throw here: a malformed reply becomes a discarded value. Like the null of a
    // refusal it fails is_object(), which callers assert before they use the pid.
    return r.ok ? json::parse(r.payload, nullptr, false) : json();
  }

  // Blocks until the server holds a result for jid or the limit passes. The server keeps results,
  // so asking twice for the same jid is fine. A missing one is recorded as a failure and null is
  // returned, so the caller goes on.
  json result(const std::string& jid, int limitMs = 60000) {
    auto f = Fields(server->cmd("cmd-result " + jid + " " + std::to_string(limitMs)));
    if (f.size() != 2 || f[0] != "ok") {
      ADD_FAILURE() << "no result for " << jid << "\n" << logTail();
      return json();
    }
    return json::parse(Unhex(f[1]), nullptr, false);
  }

  // A round trip within 5 s, used after refusals and heavy loads to show that the connection still
  // answers.
  bool ping() { return server->request("ping", true, {}, 5000).ok; }

  std::string scriptsDir() const { return agent->dataDir() + "/scripts"; }
  std::vector<std::string> scripts() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing directory gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(scriptsDir(), ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // The observer removes the script after it sent the result.
  void expectNoScriptLeft() {
    std::vector<std::string> left;
    // The message is built only on failure, when the last poll left at least one name in the list,
    // so front() is valid.
    EXPECT_TRUE(Eventually([&] { return (left = scripts()).empty(); })) << "left: " << left.front();
  }
};

struct Outcome {
  std::string jid, command;
  bool script = false;
  std::string status, error, stdoutText, stderrText, summary;
};

// All jobs are started before the first result is fetched, so they may overlap and finish in
// another order; each result is matched to its start reply by jid.
TEST(AgentJobs, OutcomeOutputAndErrorTextOfFinishedJobs) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  const std::string ofl = "overflow of stdOut buffer: maximum send_back_limit of 32 bytes exceeded";
  const std::string efl = "overflow of stdErr buffer: maximum send_back_limit of 32 bytes exceeded";
  // 40 characters against a limit of 32: what remains ends with "v", and the last 8 are dropped.
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // An overflow alone does not fail a job: stdout-overflow stays successful and carries an error
  // text. When several things go wrong the texts are joined with ", ", the exit status first and
  // stdout before stderr. A shell ended by a signal has no exit code of its own and is reported as
  // exit status 1.
  const std::vector<Outcome> cases = {
      {"ok", "echo hi; echo oops >&2; echo '<summary>all good</summary>'", false, "successful", "",
       "hi\n<summary>all good</summary>\n", "oops\n", "all good"},
      {"exit3", "echo partial; exit 3", false, "failed", "exit status 3", "partial\n", "", ""},
      {"killed", "kill -KILL $$", false, "failed", "exit status 1", "", "", ""},
      {"stdout-overflow", "printf " + forty, false, "successful", ofl, forty.substr(0, 32), "", ""},
      {"both-overflow", "printf " + forty + "; printf " + forty + " >&2; exit 2", false, "failed",
       "exit status 2, " + ofl + ", " + efl, forty.substr(0, 32), forty.substr(0, 32), ""},
      {"script", "#!/bin/sh\necho from a script\n", true, "successful", "", "from a script\n", "", ""},
  };
  std::map<std::string, json> replies;
  for (const auto& c : cases) {
    json job = Job(c.jid, c.command);
    job["is_script"] = c.script;
    replies[c.jid] = s.start(job);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jid);
    json r = s.result(c.jid);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_EQ(r["result"]["stdout"], c.stdoutText);
    EXPECT_EQ(r["result"]["stderr"], c.stderrText);
    EXPECT_EQ(r["result"]["summary"], c.summary);
    // The start reply spells its keys "Pid" and "StartedAt", the result "pid" and "started_at";
    // both must describe the same process.
    EXPECT_EQ(r["pid"], replies[c.jid]["Pid"]);
    EXPECT_EQ(r["started_at"], replies[c.jid]["StartedAt"]);
    EXPECT_TRUE(r["finished_at"].is_string());
    EXPECT_EQ(r["command"], c.command);
    EXPECT_EQ(r["client_id"], "client-1");
    EXPECT_EQ(r["created_by"], "tester");
    EXPECT_TRUE(r["multi_job_id"].is_null());
  }
  // Each job's result has been seen by now, so an exact total shows that none was reported twice.
  EXPECT_EQ(s.server->cmd("cmd-results"), "ok " + std::to_string(cases.size()));
  s.expectNoScriptLeft();
}

TEST(AgentJobs, WorkingDirectoryOfTheProcess) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  // Resolved first, so that a symbolic link in the temporary path cannot make the output of pwd
  // differ in spelling.
  const std::string where = fs::canonical(s.dir.path()).string();
  json job = Job("cwd", "pwd");
  job["cwd"] = where;
  s.start(job);
  EXPECT_EQ(s.result("cwd")["result"]["stdout"], where + "\n");
}

// With timeout 0 the observer ends at once; the process still runs its script, which goes only once the process
// has ended.
TEST(AgentJobs, TimeoutReportsUnknownWhileTheProcessRunsOn) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  const std::string late = s.dir.file("late"), ran = s.dir.file("ran");
  // The file is written a second after the start, long after an observer with timeout 0 has
  // stopped, so its existence proves that the script was not removed too early.
  json zero = s.start(Job("t0", "sleep 1; echo ran > " + ran + "; sleep 1", 0));
  // The timeout falls at 1 s, between "early" at the start and "more" at 2 s; the late file
  // follows at 4 s. The result may therefore hold the first line alone.
  json one = s.start(Job("t1", "echo early; sleep 2; echo more; echo more >&2; sleep 2; echo late > " + late, 1));
  ASSERT_TRUE(zero.is_object() && one.is_object());
  for (const char* jid : {"t0", "t1"}) {
    SCOPED_TRACE(jid);
    json r = s.result(jid);
    EXPECT_EQ(r["status"], "unknown");
    EXPECT_EQ(r["error"], "");
  }
  EXPECT_EQ(s.result("t1")["result"]["stdout"], "early\n");
  // About three seconds of the script remain when the result arrives, so the process must still be
  // there and the late file must not.
  EXPECT_TRUE(Alive(one["Pid"].get<int>()));
  EXPECT_FALSE(fs::exists(late));
  // Output after the time-out is drained, so the process is not held up or broken by it.
  EXPECT_TRUE(Eventually([&] { return fs::exists(late); })) << "the process was stopped\n" << s.agent->log();
  EXPECT_TRUE(fs::exists(ran)) << "the timeout-0 job never ran its script";
  // The text must appear twice, once for each of the two jobs.
  EXPECT_TRUE(s.agent->waitLog("deleted script ", 10s, 2));
  s.expectNoScriptLeft();
}

// One agent's policy settings and what it answers to jobs.
struct PolicyCase {
  // The text "not json at all" is special: the test sends it as the whole payload instead of
  // wrapping it in a job.
  std::string command;
  bool script;
  std::string refusal;  // empty: the job runs
};
// The configuration belongs to a whole agent, so each policy gets a server and an agent of its
// own.
struct Policy {
  std::string name, config;
  std::vector<PolicyCase> cases;
};

// The lists are pasted between brackets, so arguments bring their own quotes: "'^echo '" gives
// allow = ['^echo '], and an empty string gives an empty list.
std::string PolicyConfig(const std::string& allow, const std::string& deny, const std::string& order, bool scripts) {
  return "[remote-commands]\nallow = [" + allow + "]\ndeny = [" + deny + "]\norder = [" + order +
         "]\n[remote-scripts]\nenabled = " + (scripts ? "true" : "false") + "\n[monitoring]\nenabled = false\n";
}

// The table fixes the meaning of the order. With allow first, a command must match allow and must
// not match deny, so "echo rm" and "ls" are both refused. With deny first, it is refused only if
// it matches deny and not allow, so "echo rm" and "ls" both run. Patterns match anywhere unless
// anchored.
TEST(AgentJobs, AllowDenyOrderAndScriptSwitches) {
  const std::string allowDeny = "'allow', 'deny'", denyAllow = "'deny', 'allow'";
  auto refused = [](const std::string& c) { return "command is not allowed: " + c; };
  // Some rows pin the order of the checks. A script with scripts switched off gets that message
  // although its text would fail the patterns too; with scripts on, "rm -f nothing" runs as a
  // script although it is refused as a command. With remote commands off, even a payload that
  // cannot be decoded gets the "disabled" answer.
  const std::vector<Policy> policies = {
      {"allow-deny", PolicyConfig("'^echo '", "'rm'", allowDeny, false),
       {{"echo hi", false, ""},
        {"echo rm", false, refused("echo rm")},
        {"ls", false, refused("ls")},
        {"echo rm", true, "remote scripts are disabled"}}},
      {"deny-allow", PolicyConfig("'^echo '", "'rm'", denyAllow, true),
       {{"echo rm", false, ""},
        {"ls", false, ""},
        {"rm -f nothing", false, refused("rm -f nothing")},
        {"rm -f nothing", true, ""}}},
      {"empty-allow", PolicyConfig("", "", allowDeny, false), {{"echo hi", false, refused("echo hi")}}},
      {"both-empty", PolicyConfig("", "", denyAllow, false), {{"echo hi; ls", false, ""}}},
      {"anchored", PolicyConfig("'^rm$'", "", allowDeny, false),
       {{"rm", false, ""}, {"rm -f nothing", false, refused("rm -f nothing")}}},
      {"disabled", "[remote-commands]\nenabled = false\n",
       {{"not json at all", false, "remote commands execution is disabled"},
        {"echo hi", false, "remote commands execution is disabled"}}},
  };
  std::vector<std::unique_ptr<Jobs>> agents;
  // All agents are created before the first one is waited for, so they start up side by side.
  for (const auto& p : policies) agents.push_back(std::make_unique<Jobs>(p.config));
  for (size_t i = 0; i < policies.size(); i++) {
    const Policy& p = policies[i];
    Jobs& s = *agents[i];
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(s.ready()) << s.agent->log();
    std::vector<std::string> started;
    for (size_t k = 0; k < p.cases.size(); k++) {
      const PolicyCase& c = p.cases[k];
      SCOPED_TRACE(c.command);
      const std::string jid = p.name + "-" + std::to_string(k);
      json job = Job(jid, c.command);
      job["is_script"] = c.script;
      auto r = c.command == "not json at all" ? s.run(c.command) : s.run(job);
      ASSERT_TRUE(r.sent) << r.payload;
      EXPECT_EQ(r.ok, c.refusal.empty()) << r.payload;
      if (r.ok) {
        started.push_back(jid);
      } else {
        EXPECT_EQ(r.payload, c.refusal);
      }
    }
    // Accepted jobs merely have to report; whether the command itself succeeded plays no part in
    // the policy.
    for (const auto& jid : started) EXPECT_TRUE(s.result(jid).is_object());
    s.expectNoScriptLeft();
  }
}

TEST(AgentJobs, RefusalsBeforeTheProcessStartsLeaveNothingBehind) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  json noInterpreter = Job("nointerp", "echo hi");
  // This job decodes and passes the policy, so it gets as far as starting the process and fails
  // there.
  noInterpreter["interpreter"] = s.dir.file("no-such-shell");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "failed to decode requested job: "},
      {R"({"jid": 5})", "failed to decode requested job: "},
      {R"({"jid": "a", "timeout_sec": "ten"})", "failed to decode requested job: "},
      {R"({"jid": "a", "is_script": "yes"})", "failed to decode requested job: "},
      {R"({"jid": "a", "command": ["ls"]})", "failed to decode requested job: "},
      {R"([1, 2])", "failed to decode requested job: "},
      {noInterpreter.dump(), "failed to start a command: "},
  };
  for (const auto& [payload, prefix] : cases) {
    SCOPED_TRACE(payload);
    auto r = s.run(payload);
    ASSERT_TRUE(r.sent) << r.payload;
    EXPECT_FALSE(r.ok);
    // Just the beginning is compared; what follows is the detail of the particular failure.
    EXPECT_EQ(r.payload.rfind(prefix, 0), 0u) << r.payload;
    // Checked without polling: whatever a refused job had written must be gone by the time the
    // refusal arrives.
    EXPECT_TRUE(s.scripts().empty());
  }
  // The scripts directory is made at start only.
  fs::remove_all(s.scriptsDir());
  auto r = s.run(Job("nodir", "echo hi"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "script directory " + s.scriptsDir() + " does not exist");
  EXPECT_TRUE(s.ping());
  // One connection in total means that no refusal made the agent reconnect, and the zero below
  // that no refused job sent a result.
  EXPECT_EQ(s.server->stat("conns"), 1);
  EXPECT_EQ(s.server->cmd("cmd-results"), "ok 0");
}

TEST(AgentJobs, StreamedOutputOpensStdoutThenStderrAndClosesThemAfterTheResult) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // The pause splits the output into separate writes. On stderr "err1" and its newline take 5
  // bytes, so 27 of the 40 characters still fit under the limit of 32.
  json job = Job("streamed", "echo out1; echo err1 >&2; sleep 0.3; echo out2; printf " + forty + " >&2");
  job["stream_result"] = true;
  // Kept as text, because the channel's extra data is compared with it byte for byte further down.
  const std::string payload = job.dump();
  auto reply = s.run(payload);
  ASSERT_TRUE(reply.ok) << reply.payload;
  json r = s.result("streamed");
  EXPECT_EQ(r["status"], "successful");
  EXPECT_EQ(r["result"]["stdout"], "out1\nout2\n");

  // The limit counts what each stream forwarded.
  const std::map<std::string, std::string> sent = {{"stdout", "out1\nout2\n"},
                                                   {"stderr", ("err1\n" + forty).substr(0, 32)}};
  std::map<std::string, int> index;
  for (const auto& [type, data] : sent) {
    SCOPED_TRACE(type);
    // The four words are "ok", the data in hex, the position in the order of opening, and a flag
    // that is 1 if the channel closed after the result.
    auto f = Fields(s.server->cmd("stream streamed " + type + " 15000"));
    ASSERT_EQ(f.size(), 4u) << f[0] << "\n" << s.agent->log();
    EXPECT_EQ(Unhex(f[1]), data);
    index[type] = std::stoi(f[2]);
    EXPECT_EQ(f[3], "1") << "closed before the result was sent\n" << s.agent->log();
  }
  EXPECT_LT(index["stdout"], index["stderr"]);
  // The extra data of the last open (stderr) is the request payload unchanged.
  EXPECT_EQ(s.server->cmd("last-chan"), "ok stderr " + Hex(payload));
  s.expectNoScriptLeft();
}

TEST(AgentJobs, ResultOfAJobEndingOfflineIsLoggedAndTheAgentComesBack) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  // The second of sleep leaves time to take the server away before the job ends, so its result
  // finds no connection.
  json reply = s.start(Job("offline", "sleep 1; echo done"));
  ASSERT_TRUE(reply.is_object());
  ASSERT_EQ(s.server->cmd("listener down"), "ok");
  // The pid comes from the start reply, so the logged line is tied to this very process.
  const std::string logged =
      "failed to send command result to server[jid=\"offline\",pid=" + std::to_string(reply["Pid"].get<int>()) + "]: ";
  EXPECT_TRUE(s.agent->waitLog(logged)) << s.agent->log();
  // A limit of zero just looks: no value means that the agent is still running.
  EXPECT_FALSE(s.agent->waitExit(0ms));
  ASSERT_EQ(s.server->cmd("listener up"), "ok");
  ASSERT_TRUE(s.ready(2)) << s.agent->log();
  s.start(Job("online", "echo back"));
  EXPECT_EQ(s.result("online")["result"]["stdout"], "back\n");
  // The total of 1 is the online job. The result that could not be delivered is not sent again
  // after the reconnection.
  EXPECT_EQ(s.server->cmd("cmd-results"), "ok 1");
  s.expectNoScriptLeft();
}

TEST(AgentJobs, SigtermKillsEveryProcessOfARunningJob) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  const std::string p1 = s.dir.file("p1"), p2 = s.dir.file("p2");
  // Two background children record their pids while wait keeps the shell alive. The sleeps of 1000
  // s and the timeout of 600 s rule out that anything ends by itself during the test.
  json reply = s.start(Job("group", "sleep 1000 & echo $! > " + p1 + "; sleep 1000 & echo $! > " + p2 + "; wait", 600));
  ASSERT_TRUE(reply.is_object());
  // Gives 0 while the file is missing or still empty, so it can be polled until the shell has
  // written it.
  auto pidIn = [](const std::string& file) {
    int pid = 0;
    std::ifstream(file) >> pid;
    return pid;
  };
  ASSERT_TRUE(Eventually([&] { return pidIn(p1) > 0 && pidIn(p2) > 0; })) << s.agent->log();
  const std::vector<pid_t> pids = {reply["Pid"].get<int>(), pidIn(p1), pidIn(p2)};
  // Without this check, a process that had died earlier would pass for one that the agent killed.
  for (pid_t p : pids) ASSERT_TRUE(Alive(p)) << p;
  EXPECT_TRUE(s.agent->terminate().has_value()) << s.agent->log();
  for (pid_t p : pids) {
    EXPECT_TRUE(Eventually([&] { return !Alive(p); }, 10s)) << p << " survived the agent";
    // A survivor is ended here, so that a failing run leaves no sleeping processes on the machine.
    if (Alive(p)) ::kill(p, SIGKILL);
  }
  // No polling: the agent has exited, so nothing would remove a script later.
  EXPECT_TRUE(s.scripts().empty());
}

// The Windows interpreters are played by the shell scripts in tests/agent/doubles, found first on the agent's "path".
struct EncodingCase {
  std::string name, interpreter;
  std::string chcp, psInput, psOutput;  // what the doubles answer
  // Each of these texts must appear in the agent's log at least once.
  std::vector<std::string> logged;
  std::string script;      // the file the interpreter ran, for the command "echo ä"
  std::string stdoutText;  // the job's output in the result and on its stream
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class AgentConsoleEncoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(AgentConsoleEncoding, DetectsConvertsOrFallsBackToUTF8) {
  const EncodingCase& c = GetParam();
  TempDir bin;
  // Each case gets fresh copies in its own directory, because the answer files and the recorded
  // script lie next to them and would mix between cases.
  for (const char* name : {"cmd.exe", "powershell.exe"}) {
    fs::copy_file(fs::path(KIVET_DOUBLES_DIR) / name, bin.path() / name);
    // Sets the execute bits whatever mode the source files have.
    fs::permissions(bin.path() / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // The newline written here is part of the answer: it shows up again as \n in the message
  // expected by cmdNoDigits.
  std::ofstream(bin.file("chcp.txt")) << c.chcp << "\n";
  std::ofstream(bin.file("input-codepage.txt")) << c.psInput << "\n";
  std::ofstream(bin.file("output-codepage.txt")) << c.psOutput << "\n";
  // ";" separates the agent's interpreter search path, which joins with "\\" unless the entry ends in "/"; the rest
  // serves the system's ":" search.
  Jobs s(Config(), {"PATH=" + bin.path().string() + "/;/nonexistent:/usr/bin:/bin"});
  ASSERT_TRUE(s.ready()) << s.agent->log();
  json job = Job("enc", "echo ä");
  job["interpreter"] = c.interpreter;
  job["stream_result"] = true;
  s.start(job);
  json r = s.result("enc");
  EXPECT_EQ(r["status"], "successful") << r.dump();
  EXPECT_EQ(r["result"]["stdout"], c.stdoutText);
  // Result and stream are checked separately, since the converted text has to reach the server by
  // both ways.
  auto streamed = Fields(s.server->cmd("stream enc stdout"));
  ASSERT_EQ(streamed.size(), 4u) << streamed[0];
  EXPECT_EQ(Unhex(streamed[1]), c.stdoutText);
  for (const auto& line : c.logged) EXPECT_NE(s.agent->count(line), 0u) << line << "\n" << s.agent->log();
  // Compared in hex, so that a difference in bytes that do not print is readable. An empty
  // interpreter leads to cmd.exe and ran.bat, the other case to ran.ps1.
  EXPECT_EQ(Hex(ReadFile(bin.file(c.interpreter.empty() ? "ran.bat" : "ran.ps1"))), Hex(c.script));
  s.expectNoScriptLeft();
}

const std::string kDetectFailed = "could not detect console encoding, using UTF-8...: ";

// In code page 850 the letter ä is the byte 0x84, so cmd850 expects that byte in the script and ä
// again in the output. The pages that are rejected or cannot be read leave the script in UTF-8.
// The last argument names each test after its case, so names must be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Doubles, AgentConsoleEncoding,
    ::testing::Values(
        EncodingCase{"cmd850", "", "Active code page: 850", "", "", {"Console encoding: IBM850"}, "echo \x84", "ä\n"},
        EncodingCase{"cmd65001", "", "Active code page: 65001", "", "", {"Console encoding: utf-8"}, "echo ä", "ä\n"},
        EncodingCase{"cmd65000",
                     "",
                     "Active code page: 65000",
                     "",
                     "",
                     {kDetectFailed + "encoding with Code Page 65000 is not supported", "Console encoding: utf-8"},
                     "echo ä",
                     "ä\n"},
        EncodingCase{"cmd1251",
                     "",
                     "Active code page: 1251",
                     "",
                     "",
                     {kDetectFailed + "could not get Encoding by IANA name using detected Code Page 1251: ",
                      "Console encoding: utf-8"},
                     "echo ä",
                     "ä\n"},
        EncodingCase{"cmdNoDigits",
                     "",
                     "Active code page: none",
                     "",
                     "",
                     {kDetectFailed + "could not parse 'chcp' command output: could not find Code Page number in: "
                                      "\"Active code page: none\\n\"",
                      "Console encoding: utf-8"},
                     "echo ä",
                     "ä\n"},
        // 0xE4 is ä in windows-1252 and õ in code page 850.
        EncodingCase{"powershell",
                     "powershell",
                     "",
                     "1252",
                     "850",
                     {"Console encoding: input: windows-1252, output: IBM850"},
                     "echo \xe4",
                     "õ\n"}),
    [](const auto& info) { return info.param.name; });

// Hostile loads.

int64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a longer key with the same beginning from matching. For "VmRSS:  1234 kB"
    // the conversion skips the blanks, stops at the unit and gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  // Also the answer once the process is gone; taking the maximum with it leaves a peak unchanged.
  return -1;
}

size_t Entries(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  // Entries may vanish while they are counted. An error ends the loop without an exception, and a
  // directory that cannot be opened counts as 0.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}

TEST(AgentJobsHostile, LargeScriptsRunOrEndTheConnectionAndTheAgentComesBack) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  // The biggest request that fits an SSH packet (256 KiB on both sides) with the result that echoes it.
  const std::string script = "#!/bin/sh\n# " + std::string(200 * 1024, 'k') + "\necho big\n";
  json job = Job("large", script);
  job["is_script"] = true;
  s.start(job);
  json r = s.result("large");
  EXPECT_EQ(r["result"]["stdout"], "big\n");
  EXPECT_EQ(r["command"], script);
  s.expectNoScriptLeft();

  // A megabyte exceeds the transport's bounds (WebSocket message, SSH packet): the agent drops the connection, registers
  // again and serves on.
  job["jid"] = "megabyte";
  job["command"] = "#!/bin/sh\n# " + std::string(1 << 20, 'm') + "\necho mega\n";
  // Sent with run() because start() would report the missing acceptance as a test failure.
  EXPECT_FALSE(s.run(job).ok);
  ASSERT_TRUE(s.ready(2)) << s.logTail();
  s.start(Job("after", "echo after"));
  EXPECT_EQ(s.result("after")["result"]["stdout"], "after\n");
  s.expectNoScriptLeft();
}

TEST(AgentJobsHostile, GibibyteOfOutputKeepsTheAgentNearItsLimit) {
  Jobs s(Config(kFourMiB));
  ASSERT_TRUE(s.ready()) << s.agent->log();
  // The output is 1 GiB, 256 times the limit, so an agent that kept it all would show clearly in
  // its memory.
  s.start(Job("gib", "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 1073741824", 600));
  int64_t peak = 0;
  const std::string finished = "finished to observe cmd [jid=\"gib\"";
  auto deadline = std::chrono::steady_clock::now() + 10min;
  // The log is polled instead of waiting for the result, so that memory can be sampled every 100
  // ms while the output passes. A spike between two samples goes unseen.
  while (s.agent->count(finished) == 0 && std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, StatusKiB(s.agent->pid(), "VmRSS"));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(s.agent->count(finished), 0u);
  std::printf("agent VmRSS peak while 1 GiB passed with a 4 MiB limit: %lld KiB\n", static_cast<long long>(peak));
  // 64 MiB in the KiB that the status file uses: 16 times the limit, and a sixteenth of what
  // passed through.
  EXPECT_LT(peak, 64 * 1024);
  // All of it was read (the process ended by itself); 4 MiB of output exceed one SSH message, so the result comes
  // cut to fit, and says so.
  json r = s.result("gib");
  EXPECT_EQ(r["status"], "successful");
  const std::string error = r["error"].get<std::string>();
  EXPECT_EQ(error.rfind("overflow of stdOut buffer: maximum send_back_limit of 4194304 bytes exceeded, result cut to "
                        "fit one SSH message of ",
                        0),
            0u)
      << error;
  const std::string out = r["result"]["stdout"].get<std::string>();
  // The exact length after the cut is left open; this bound shows that a substantial part of the
  // output survived. The next check shows that it is the beginning that was kept.
  EXPECT_GT(out.size(), 100000u);
  EXPECT_EQ(out.rfind("0123456789abcdefghijklmnopqrstuvwxyz\n0123", 0), 0u);
  EXPECT_TRUE(s.ping());
  s.expectNoScriptLeft();
}

TEST(AgentJobsHostile, ThousandJobsAtOnceAllReportAndReleaseTheirResources) {
  Jobs s;
  ASSERT_TRUE(s.ready()) << s.agent->log();
  // One job goes first, so that anything the agent sets up once for its first job is already part
  // of the baseline and is not taken for a leak.
  s.start(Job("warm", "true"));
  ASSERT_TRUE(s.result("warm").is_object());
  s.expectNoScriptLeft();
  // The kernel lists one entry per thread under task and one per open descriptor under fd.
  const std::string task = "/proc/" + std::to_string(s.agent->pid()) + "/task";
  const std::string fd = "/proc/" + std::to_string(s.agent->pid()) + "/fd";
  // Gives what served the first job a moment to end before the baseline is taken.
  std::this_thread::sleep_for(200ms);
  const size_t threads = Entries(task), fds = Entries(fd);

  constexpr int kJobs = 1000;
  size_t peakThreads = 0, peakFds = 0;
  for (int i = 0; i < kJobs; i++) {
    // Jobs are started one after another; the two seconds of sleep make many of them overlap.
    auto r = s.run(Job("j" + std::to_string(i), "sleep 2; echo " + std::to_string(i)));
    ASSERT_TRUE(r.ok) << i << ": " << r.payload;
    // Sampled at every 50th start, 20 times in all, so the peaks are those seen and not exact
    // maxima.
    if (i % 50 == 0) peakThreads = std::max(peakThreads, Entries(task)), peakFds = std::max(peakFds, Entries(fd));
  }
  // The total includes the warm-up job, so 1001 is expected. Once it is reached all results are
  // in, and the lookups below need no long limit.
  ASSERT_TRUE(Eventually([&] { return s.server->cmd("cmd-results") == "ok " + std::to_string(kJobs + 1); }, 5min))
      << s.server->cmd("cmd-results");
  for (int i = 0; i < kJobs; i++) {
    json r = s.result("j" + std::to_string(i), 1000);
    // Fatal checks, so a general failure stops at the first job instead of being reported a
    // thousand times.
    ASSERT_EQ(r["result"]["stdout"], std::to_string(i) + "\n") << i;
    ASSERT_EQ(r["status"], "successful") << i;
  }
  s.expectNoScriptLeft();
  // Observers and their helpers end with their jobs.
  EXPECT_TRUE(Eventually([&] { return Entries(task) <= threads + 3 && Entries(fd) <= fds + 3; }, 30s))
      << "threads " << threads << " -> " << Entries(task) << ", descriptors " << fds << " -> " << Entries(fd);
  // The peaks are printed for the reader and not checked.
  std::printf("agent threads: %zu before, %zu at the peak seen, %zu after; descriptors %zu, %zu, %zu\n", threads,
              peakThreads, Entries(task), fds, peakFds, Entries(fd));
  EXPECT_TRUE(s.ping());
}

TEST(AgentJobsHostile, UnreadStreamStillEndsAtTheTimeout) {
  Jobs s(Config(kFourMiB));
  ASSERT_TRUE(s.ready()) << s.agent->log();
  // Set before the job starts, so that its stream is held from the first byte.
  ASSERT_EQ(s.server->cmd("stream-hold 1"), "ok");
  // More than the channel window and the pipe hold.
  json job = Job("held", "yes | head -c 50000000; echo written > " + s.dir.file("written"), 2);
  job["stream_result"] = true;
  json reply = s.start(job);
  ASSERT_TRUE(reply.is_object());
  // A blocked stream must not hold up other requests on the same connection.
  EXPECT_TRUE(s.ping());
  // Its result holds the megabytes the window let through, more than one SSH message carries: it comes cut to fit.
  EXPECT_TRUE(s.agent->waitLog("timeout (2 seconds) reached, stop observing command[jid=\"held\"", 20s));
  // Timing out is not enough: the observer has to finish as well, although its output cannot
  // drain.
  EXPECT_TRUE(s.agent->waitLog("finished to observe cmd [jid=\"held\"", 20s));
  json r = s.result("held");
  EXPECT_EQ(r["status"], "unknown");
  EXPECT_NE(r["error"].get<std::string>().find("result cut to fit one SSH message of "), std::string::npos);
  EXPECT_TRUE(s.ping());
  // Closing the channels ends the blocked copying: the process can finish.
  EXPECT_TRUE(Eventually([&] { return fs::exists(s.dir.file("written")); }, 60s));
  // With the file written the shell has nothing left to do, so its process has to end without
  // being killed.
  EXPECT_TRUE(Eventually([&] { return !Alive(reply["Pid"].get<int>()); }));
  s.expectNoScriptLeft();
}

}  // namespace
}  // namespace kv::agenttest
