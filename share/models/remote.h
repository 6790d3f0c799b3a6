// One tunnel, shared with the server as JSON.
#pragma once

#include <optional>
#include <string>

#include "lib/base/duration.h"

namespace kivet {

struct Remote {
  std::string Name;                 // "name"
  std::string Protocol;             // "protocol": "tcp", "udp" or "tcp+udp"
  std::string LocalHost;            // "lhost"
  std::string LocalPort;            // "lport"
  bool LocalPortRandom = false;     // "lport_random"
  std::string Owner;                // "owner"
  std::string RemoteHost;           // "rhost"
  std::string RemotePort;           // "kivet"
  std::optional<std::string> Scheme;  // "scheme", null when unset
  std::optional<std::string> ACL;     // "acl", null when unset
  int IdleTimeoutMinutes = 0;       // "idle_timeout_minutes"
  kv::Duration AutoClose{0};        // "auto_close", integer nanoseconds
  bool HTTPProxy = false;           // "http_proxy"
  std::string HostHeader;           // "host_header"
  std::string AuthUser;             // "auth_user"
  std::string AuthPassword;         // "auth_password"
  std::string TunnelURL;            // "tunnel_url"
};

}  // namespace kivet
