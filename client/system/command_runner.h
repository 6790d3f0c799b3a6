// Runs a short-lived helper program and collects what it prints. The host facts need it for
// "uname -a", the virtualisation checks and the Windows service listing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/sync/context.h"

namespace kivet::system {

struct RunOutput {
  std::string out;  // standard output, or both streams when they were merged
  std::string err;  // standard error when kept apart
  // Empty on exit status 0; else "exit status N", "signal: N", the start failure, or the
  // context's error when it ended the run.
  kv::Error error;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // The path of an executable named name on the search path (a name with a directory part is
  // only checked). Error: `exec: "<name>": executable file not found in $PATH` (%PATH% on
  // Windows).
  virtual kv::Result<std::string> LookPath(const std::string& name) = 0;
  // Runs program with args (not through a shell) and waits for it. When ctx ends first the
  // program and its process group are killed. Standard input is empty.
  virtual RunOutput Run(const kv::ContextPtr& ctx, const std::string& program,
                        const std::vector<std::string>& args, bool mergeStderr) = 0;
};

// The runner of this platform.
std::shared_ptr<CommandRunner> NewCommandRunner();

}  // namespace kivet::system
