// Remote commands: the checked and compiled command settings, the allow/deny policy, and the
// jobs the server starts with "run_cmd" and gets back with "cmd_result".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/command_output.h"
#include "client/ssh_client_connection.h"
#include "client/system/cmd_executor.h"
#include "client/system/command_runner.h"
#include "client/system/encoding.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"
#include "share/models/job.h"
#include "share/task_group.h"

namespace re2 {
class RE2;
}

namespace kivet {

// Validation step for [remote-commands]: the send-back limit, the allow and deny patterns
// compiled once into AllowRegexp and DenyRegexp, and the order.
kv::Error ParseRemoteCommands(CommandsConfig& config);

// True at the first expression that matches anywhere in command; false for an empty list.
bool matchRegexp(std::string_view command, const std::vector<std::shared_ptr<const re2::RE2>>& list);
// Order "allow","deny": allowed and not denied; "deny","allow": allowed or not denied;
// any other order: never.
bool isAllowed(std::string_view command, const CommandsConfig& config);
// The wait error, then the overflow of stdout, then that of stderr, joined by ", ".
std::string buildErrText(const kv::Error& waitErr, const CapacityBuffer& stdOut, const CapacityBuffer& stdErr);

// The server connection of this moment; none while the agent is disconnected.
using CurrentConn = std::function<std::optional<sshClientConnection>()>;

// Runs the server's jobs: checks and starts each one from "run_cmd", then watches it on a task
// of its own until it ends or times out and sends the outcome with "cmd_result". Processes run
// under the run token of their request, so cancelling it kills them; a lost connection does
// not. Destroying the runner kills every process still running and joins every job task.
class JobRunner {
 public:
  struct Options {
    std::shared_ptr<const ClientConfigHolder> config;  // read-only while the agent runs
    std::shared_ptr<system::CmdExecutor> executor;
    std::shared_ptr<system::CommandRunner> detector;  // runs the code-page queries
    Logger logger;
    CurrentConn currentConn;
  };
  explicit JobRunner(Options options);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // ctx is the run token; conn the connection the request came on (the stream channels are
  // opened on it). Refusals are errors whose text is the reply.
  kv::Result<RunCmdResponse> HandleRunCmdRequest(const kv::ContextPtr& ctx, const sshClientConnection& conn,
                                                 const kv::ssh::Bytes& payload);

 private:
  struct Started;
  // Picks the console encoding of the job's interpreter; none means UTF-8.
  std::optional<ShellEncoding> consoleEncoding(const kv::ContextPtr& ctx, const std::string& interpreter) const;
  void observe(const std::shared_ptr<Started>& s);
  void sendResult(const Job& job, const std::string& json) const;

  const Options opts_;
  const Logger& logger_ = opts_.logger;
  // Jobs being observed; the last one to end hands the heap's free pages back, since a burst of
  // jobs leaves megabytes of freed buffers and thread stacks behind.
  std::atomic<int> observing_{0};
  // Cancelled by the destructor: kills every process still running.
  const kv::ContextPtr stop_ = kv::Context::WithCancel(kv::Context::Background());
  // Observers, waiters and stream-request readers. Declared last: joined first.
  TaskGroup tasks_;
};

}  // namespace kivet
