// Handlers of the server's "check_tunnel_allowed" and "check_port" requests: payload bytes in,
// the reply's JSON record or the error to reply with out.
#pragma once

#include <string_view>

#include "client/tunnel_policy.h"
#include "lib/base/error.h"
#include "share/json.h"
#include "share/logger/logger.h"

namespace kivet {

kv::Result<Json> checkTunnelAllowed(std::string_view payload, const TunnelPolicy& policy, const Logger& logger);
// Does not consult the tunnel policy.
kv::Result<Json> checkPort(std::string_view payload);

}  // namespace kivet
