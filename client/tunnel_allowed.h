// The tunnel target policy of client.tunnel_allowed and the start-up check of the configured
// tunnels.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// One policy entry: an IPv4 network (absent: every address) and a port text (empty: every
// port).
struct TunnelAllowedEntry {
  std::optional<boost::asio::ip::network_v4> network;
  std::string port;
};

// "10.0.0.0/8", "10.0.0.5", either with ":22", or a port alone ("22", ":22").
kv::Result<TunnelAllowedEntry> ParseTunnelAllowed(const std::string& entry);

// Resolves a host name to its addresses; an IP literal resolves to itself.
using HostResolver =
    std::function<kv::Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;
kv::Result<std::vector<boost::asio::ip::address>> ResolveHost(const std::string& host);

// Whether every address of the target's host is covered by some entry for the target's port.
// An empty list allows everything without resolving.
kv::Result<bool> TunnelIsAllowed(const std::vector<std::string>& entries, const std::string& target,
                                 const HostResolver& resolve = ResolveHost);

// The same test over a list parsed once (ParseTunnelAllowedList), for callers that test
// every stream.
kv::Result<std::vector<TunnelAllowedEntry>> ParseTunnelAllowedList(const std::vector<std::string>& entries);
kv::Result<bool> TunnelIsAllowed(const std::vector<TunnelAllowedEntry>& entries, const std::string& target,
                                 const HostResolver& resolve = ResolveHost);

// Validation step for tunnels: the tunnel options, the policy list, then every configured
// tunnel parsed, checked against the policy and appended to Client.Tunnels.
kv::Error ParseRemotes(Config& config, const HostResolver& resolve = ResolveHost);

}  // namespace kivet
