// The local address the agent's connections leave from when client.bind_interface is set.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "share/logger/logger.h"

namespace kivet {

// The first usable IP of the named interface (bound with port 0 by the dialer); logs
// "Connecting using <name> (<ip>)".
kv::Result<std::string> localAddrForInterface(const std::string& name, const Logger& logger);

// The choice step on its own: the first address, in the order listed, that parses and is not
// the unspecified address.
kv::Result<std::string> pickInterfaceAddress(const std::string& name,
                                             const std::vector<std::string>& addrs);

// Platform pair (local_addr_posix.cpp, local_addr_windows.cpp): whether the interface exists,
// and its IP addresses as text in the order the system lists them.
kv::Error findInterface(const std::string& name);
kv::Result<std::vector<std::string>> interfaceAddresses(const std::string& name);

}  // namespace kivet
