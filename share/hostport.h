// "host:port" texts as the agent's peers read them.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors read "address <text>: missing port in
// address" (and "too many colons", "missing ']'", "unexpected '['", "unexpected ']'").
kv::Result<HostPort> SplitHostPort(std::string_view text);
// The inverse: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace kivet
