// Which program runs a job: the job's interpreter name resolved through the configured aliases
// and, for the Windows interpreters, a search of the "path" environment variable.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kivet::system {

struct Interpreter {
  std::string InterpreterNameFromInput;  // the job's "interpreter"; may be empty
  // The configured aliases (alias -> program path); null when there are none. Not owned: the
  // configuration outlives every job.
  const std::map<std::string, std::string>* InterpreterAliases = nullptr;

  // An alias's path unchanged; "cmd", "zumbrix" and "powershell" (an empty name is "cmd") as
  // found on the path; any other name unchanged.
  std::string Get() const;
  static std::string GetDefault() { return "cmd"; }
  // matchDefault: an empty name matches "cmd" only, else the exact name. Otherwise the exact
  // name, or the lower-cased Get() containing target.
  bool Matches(std::string_view target, bool matchDefault) const;
};

// name with ".exe" (unless it ends so) in the first directory of the "path" environment
// variable (";"-separated, entries may be quoted) where it is a file; else name with ".exe".
std::string getInterpreterAbsolutePath(std::string_view name);

// The platform's side of the search (in cmd_executor_<platform>.cpp): the process environment
// as "NAME=value" entries, and whether a path exists and is not a directory.
std::vector<std::string> ProcessEnvironment();
bool IsNonDirectory(const std::string& path);

}  // namespace kivet::system
