/*
 * Turns a resolved interpreter and a command into a Cmd value without starting anything. New picks
 * one of three forms and then adds the directory and context. The Windows command-interpreter form
 * carries a ready-made CmdLine and the others carry Args; RawCommandLineArgs turns either into an
 * argument vector, and QuoteWindowsArg quotes single arguments for a Windows command line.
 */
#include "client/system/cmd_executor.h"

namespace kivet::system {
namespace {

// Written by CommandInterpreterForm and recognised by RawCommandLineArgs, so both must keep using
// the same text, blank included.
constexpr std::string_view kInterpreterSwitch = "/c ";

}  // namespace

Cmd CommandInterpreterForm(const std::string& program, const std::string& command) {
  Cmd c;
  c.Program = program.empty() ? "cmd.exe" : program;
  std::string arg = command;
  // Outer quotes are stripped before one pair is added, so a command that is already quoted is not
  // quoted twice: my job.bat and "my job.bat" both give /c "my job.bat".
  if (arg.find(' ') != std::string::npos) {
    size_t first = arg.find_first_not_of('"');
    size_t last = arg.find_last_not_of('"');
    arg = first == std::string::npos ? std::string() : arg.substr(first, last - first + 1);
    arg = "\"" + arg + "\"";
  }
  c.CmdLine = std::string(kInterpreterSwitch) + arg;
  return c;
}

// The arguments go through Args, not CmdLine: the system's command line then starts with the
// program's own name, which PowerShell skips as its first word like every C-runtime program.
Cmd PowerShellForm(const std::string& program, const std::string& command) {
  Cmd c;
  c.Program = program.empty() ? "powershell.exe" : program;
  // The command must stay last, as PowerShell takes everything after -File as the script and its
  // arguments.
  c.Args = {"-Noninteractive", "-executionpolicy", "bypass", "-File", command};
  return c;
}

Cmd DefaultForm(const std::string& program, const std::string& command) {
  Cmd c;
  // Without an interpreter the command itself is the program. Blanks in it are not split in either
  // case.
  if (program.empty()) {
    c.Program = command;
  } else {
    c.Program = program;
    c.Args = {command};
  }
  return c;
}

std::string QuoteWindowsArg(std::string_view arg) {
  // Without the quotes an empty argument would vanish from the command line and shift those after
  // it.
  if (arg.empty()) return "\"\"";
  const bool wrap = arg.find_first_of(" \t\n\v") != std::string_view::npos;
  if (!wrap && arg.find('"') == std::string_view::npos) return std::string(arg);
  // Backslashes are literal unless a quote follows them: then each is doubled and the quote
  // escaped. The closing quote of a wrapped argument counts as such a quote.
  std::string out;
  if (wrap) out += '"';
  // Backslashes are held back until the next character shows whether they must be doubled.
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // One backslash before a quote gives 1 * 2 + 1 = 3 backslashes, then the quote.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  if (wrap) {
    out.append(slashes * 2, '\\');
    out += '"';
  } else {
    out.append(slashes, '\\');
  }
  return out;
}

std::vector<std::string> RawCommandLineArgs(const Cmd& cmd) {
  std::vector<std::string> argv{cmd.Program};
  if (cmd.CmdLine && cmd.CmdLine->starts_with(kInterpreterSwitch)) {
    std::string command = cmd.CmdLine->substr(kInterpreterSwitch.size());
    // Here the command is an argument of its own and nothing later removes the quotes, so one pair
    // is taken off. The size check keeps a lone quote from counting as both ends.
    if (command.size() >= 2 && command.front() == '"' && command.back() == '"') {
      command = command.substr(1, command.size() - 2);
    }
    argv.push_back("/c");
    argv.push_back(std::move(command));
    return argv;
  }
  argv.insert(argv.end(), cmd.Args.begin(), cmd.Args.end());
  return argv;
}

// Nothing is quoted, so argument boundaries are lost: "a b" and "a", "b" read the same.
std::string Cmd::String() const {
  std::string s = Program;
  if (CmdLine) {
    s += ' ';
    s += *CmdLine;
    return s;
  }
  for (const auto& a : Args) {
    s += ' ';
    s += a;
  }
  return s;
}

std::shared_ptr<Cmd> CmdExecutorImpl::New(const kv::ContextPtr& ctx, const CmdExecutorContext& c) {
  const std::string program = c.Interpreter.Get();
  logger_.Debugf("resolved interpreter %s for input %s", program, c.Interpreter.InterpreterNameFromInput);
  Cmd cmd;
  if (c.Interpreter.Matches("cmd", true)) {
    cmd = CommandInterpreterForm(program, c.Command);
  } else if (c.Interpreter.Matches("powershell", false)) {
    cmd = PowerShellForm(program, c.Command);
  } else {
    cmd = DefaultForm(program, c.Command);
  }
  // Each form returns a fresh Cmd, so these are set afterwards, for all three alike. The output
  // writers stay empty for the caller to fill before Start.
  cmd.Dir = c.WorkingDir;
  cmd.Ctx = ctx;
  return std::make_shared<Cmd>(std::move(cmd));
}

std::shared_ptr<CmdExecutor> NewCmdExecutorImpl(Logger logger) {
  return std::make_shared<CmdExecutorImpl>(std::move(logger));
}

}  // namespace kivet::system
