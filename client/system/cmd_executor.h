// Builds and runs the process of a job. The process description is a plain value built by
// common code (and tested on every platform); starting it, copying its output and waiting for
// it are the platform's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/system/interpreter.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet::system {

// Takes one chunk of a process's output whole, or fails; a failure stops the copying of that
// stream (the rest of the stream is still read and dropped, so the process never blocks on it).
using OutputWriter = std::function<kv::Error(std::string_view chunk)>;

struct CmdExecutorContext {
  system::Interpreter Interpreter;
  std::string Command;     // what the interpreter runs: the job's script file path
  std::string WorkingDir;  // empty: the agent's own working directory
  bool IsSudo = false;     // carried; changes nothing in the process
  bool HasShebang = false;  // carried; changes nothing in the process
};

class RunningProcess;

// A process description; Start fills the running part.
struct Cmd {
  std::string Program;
  std::vector<std::string> Args;
  // Windows: the whole command line handed to the system unchanged, replacing Args (no program
  // name in front). POSIX has no counterpart: the command-interpreter form runs
  // [Program, "/c", Command] instead, see RawCommandLineArgs.
  std::optional<std::string> CmdLine;
  std::string Dir;
  kv::ContextPtr Ctx;  // cancelling it kills the process and, where the platform can, its children
  // Set by the caller before Start; null discards that stream.
  OutputWriter Stdout, Stderr;

  // After a successful Start.
  int Pid = 0;
  std::shared_ptr<RunningProcess> running;

  // Program and arguments as one text, for the log.
  std::string String() const;
};

class CmdExecutor {
 public:
  virtual ~CmdExecutor() = default;
  // Never fails: a program that cannot be found makes Start fail.
  virtual std::shared_ptr<Cmd> New(const kv::ContextPtr& ctx, const CmdExecutorContext& c) = 0;
  // Starts the process and its output copying; the error of the platform's process facility.
  virtual kv::Error Start(Cmd& cmd) = 0;
  // Until the process has ended and both writers have received everything: none for exit
  // status 0, "exit status N" otherwise (a killed process reports 1), or an output writer's
  // error when the status was 0. Called once per started process, from any thread.
  virtual kv::Error Wait(Cmd& cmd) = 0;
};

// The three forms, as plain functions of the resolved program (tested on every platform).
// cmd: program (or "cmd.exe"), CmdLine "/c " + the command, quoted when it holds a blank.
Cmd CommandInterpreterForm(const std::string& program, const std::string& command);
// powershell: program (or "powershell.exe") with -Noninteractive -executionpolicy bypass -File
// <command> as Args and no CmdLine: Windows joins Program + Args by its quoting rules, so the
// command line starts with the program's name as PowerShell expects.
Cmd PowerShellForm(const std::string& program, const std::string& command);
// anything else: program with the command as its one argument, or the command alone.
Cmd DefaultForm(const std::string& program, const std::string& command);
// The Windows quoting of one argument for a command line (CommandLineToArgvW reads it back).
std::string QuoteWindowsArg(std::string_view arg);
// What POSIX runs for a description: Program + Args, except that a CmdLine of the
// command-interpreter form ("/c <command>") runs [Program, "/c", command].
std::vector<std::string> RawCommandLineArgs(const Cmd& cmd);

// New is common code; Start and Wait are the platform's. It owns the output-copying threads of
// the processes it started and, when destroyed, kills what still runs and joins them.
class CmdExecutorImpl : public CmdExecutor {
 public:
  explicit CmdExecutorImpl(Logger logger);
  ~CmdExecutorImpl() override;
  CmdExecutorImpl(const CmdExecutorImpl&) = delete;
  CmdExecutorImpl& operator=(const CmdExecutorImpl&) = delete;

  std::shared_ptr<Cmd> New(const kv::ContextPtr& ctx, const CmdExecutorContext& c) override;
  kv::Error Start(Cmd& cmd) override;
  kv::Error Wait(Cmd& cmd) override;

 private:
  struct Processes;  // the platform's record of started processes

  Logger logger_;
  std::unique_ptr<Processes> processes_;
};

// The implementation of this platform; logs through logger (prefix "cmd executor").
std::shared_ptr<CmdExecutor> NewCmdExecutorImpl(Logger logger);

}  // namespace kivet::system
