// "host:port" texts as the agent's peers write them: IPv6 hosts in square brackets.
#pragma once

#include <string>
#include <utility>

#include "lib/base/error.h"

namespace kv {

// Splits "host:port", "[v6]:port" or ":port". Errors read "address <text>: <reason>".
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostPort);

// The reverse: the host goes in brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace kv
