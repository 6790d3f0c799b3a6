// The root command: flags, usage and version, and the choice between service management and
// running the agent.
#pragma once

#include "cmd/kivet/cli/params_init.h"
#include "lib/base/error.h"

namespace kivet {

// Parses the command line and runs; returns the process's exit status.
int Execute(int argc, const char* const* argv);

// Service management when --service is given, else the agent.
kv::Error RunMain(const cli::FlagSet& flags);
kv::Error ManageService(const cli::FlagSet& flags);
kv::Error RunClient(const cli::FlagSet& flags);

}  // namespace kivet
