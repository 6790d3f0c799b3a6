// Limits of the agent's own process.
#pragma once

#include <string>

namespace kivet {

// Raises the soft limit of open descriptors to the hard limit: every running job holds its
// output pipes and every tunnel stream a socket, and the usual soft limit of 1024 would refuse
// work long before the host's real limit. Returns a line for the log ("" when nothing changed).
std::string RaiseOpenFileLimit();

}  // namespace kivet
