// One tunnel, shared with the server as JSON.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "lib/base/duration.h"
#include "lib/base/error.h"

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

  // The target as host:port, the host in brackets when it holds a colon. (A member may not
  // share the record's name, hence not "Remote".)
  std::string RemoteAddr() const;
  // The server-side endpoint in the same form.
  std::string Local() const;
  // Identifies the tunnel in logs and comparisons: local:remote[/protocol][(acl:...)].
  std::string String() const;
  bool Equals(const Remote& other) const { return String() == other.String(); }
  // Both ACLs absent, or both present and equal.
  bool EqualACL(const std::optional<std::string>& acl) const { return ACL == acl; }
  // "tcp+udp" on either side covers "tcp" and "udp".
  bool IsProtocol(const std::string& p) const;
  bool IsLocalSpecified() const { return !LocalHost.empty() && !LocalPort.empty(); }
  bool HasSubdomainTunnel() const { return !TunnelURL.empty(); }
  // Subdomain and base domain of TunnelURL's host.
  kv::Result<std::pair<std::string, std::string>> GetTunnelDomains() const;
};

// A tunnel from its text: [[local-host:]local-port:][remote-host:]remote-port[/protocol].
// Errors: "Invalid remote", "Missing ports", "Invalid host".
kv::Result<Remote> NewRemote(const std::string& text);

// "https://<subdomain>.<base>[:port]".
std::string NewDownstreamProxyURL(const std::string& subdomain, const std::string& baseDomain,
                                  const std::string& port);

}  // namespace kivet
