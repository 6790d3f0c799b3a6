// Whether a TCP port is reachable from this machine.
#pragma once

#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"

namespace kivet {

// Connects to target "host:port" and closes again at once. Empty when the port accepted the
// connection, else the connection error. timeout 0 leaves the limit to the system.
kv::Error IsPortOpen(const std::string& target, kv::Duration timeout);

}  // namespace kivet
