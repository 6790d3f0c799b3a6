// The command line as UTF-8 texts, the agent's text form on every platform.
#pragma once

#include <string>
#include <vector>

namespace kivet {

// On Windows the wide command line: the narrow argv is in the ANSI code page, which cannot hold
// every path. Elsewhere argv as it is.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

}  // namespace kivet
