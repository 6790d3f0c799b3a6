/*
 * Decides which tunnel targets the client may open, from policy entries that name an IPv4 network,
 * a port or both. Entry text is parsed into a TunnelAllowedEntry, and both TunnelIsAllowed
 * overloads hand their list to the allowed template, which splits the target, resolves its host
 * and compares the resulting addresses with the entries. ParseRemotes runs this at start-up: it
 * parses the policy once, then tests the configured remotes one by one.
 */
#include "client/tunnel_allowed.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "lib/base/format.h"
#include "lib/net/hostport.h"
#include "lib/net/ip.h"

namespace kivet {
namespace asio = boost::asio;

namespace {

std::optional<asio::ip::network_v4> parseCIDR(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto addr = kv::ParseIPv4(s.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string bits = s.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // Parsing must end exactly at the end of the text, so "8x" fails, and an unsigned target refuses
  // "-8". The limit of 32 is checked before network_v4 is built, since its constructor throws on a
  // longer prefix.
  if (bits.empty() || err != std::errc() || end != bits.data() + bits.size() || prefix > 32) {
    return std::nullopt;
  }
  return asio::ip::network_v4(*addr, static_cast<unsigned short>(prefix)).canonical();
}

// A decimal integer with an optional sign.
bool isInteger(const std::string& s) {
  // from_chars does not accept a leading plus, so the sign is stepped over first.
  size_t start = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  int64_t v = 0;
  auto [end, err] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  return start < s.size() && err == std::errc() && end == s.data() + s.size();
}

bool contains(const asio::ip::network_v4& net, asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (!addr.is_v4()) return false;
  uint32_t mask = net.netmask().to_uint();
  return (addr.to_v4().to_uint() & mask) == (net.address().to_uint() & mask);
}

}  // namespace

kv::Result<TunnelAllowedEntry> ParseTunnelAllowed(const std::string& entry) {
  size_t colon = entry.find(':');
  // A second colon is refused at once, which also rules out IPv6 literals as entries.
  if (colon != std::string::npos && entry.find(':', colon + 1) != std::string::npos) {
    return kv::Errorf("invalid value: %q", entry);
  }
  bool twoPieces = colon != std::string::npos;
  // Without a colon the position is npos and substr returns the whole entry.
  std::string first = entry.substr(0, colon);
  TunnelAllowedEntry out;
  if (twoPieces) out.port = entry.substr(colon + 1);
  if (!first.empty()) {
    // The order matters: network, then single address, and a port last, when there was no colon.
    // So "22" becomes a port, while "foo" is taken for one and fails below as an invalid port.
    if (auto net = parseCIDR(first)) {
      out.network = net;
    } else if (auto ip = kv::ParseIPv4(first)) {
      out.network = asio::ip::network_v4(*ip, 32);
    } else if (twoPieces) {
      return kv::Errorf("invalid ip range: %q", first);
    } else {
      out.port = first;
    }
  }
  if (out.port.empty()) {
    if (out.network) return out;
    return kv::Errorf("empty value not allowed: %q", entry);
  }
  if (!isInteger(out.port)) return kv::Errorf("invalid port: %q", out.port);
  return out;
}

kv::Result<std::vector<asio::ip::address>> ResolveHost(const std::string& host) {
  if (auto ip = kv::ParseIP(host)) return std::vector<asio::ip::address>{*ip};
  boost::system::error_code ec;
  // The resolve call below is synchronous, so this context needs no run().
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(host, "", ec);
  if (ec) {
    bool notFound = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
    return kv::Errorf("lookup %s: %s", host, notFound ? std::string("no such host") : ec.message());
  }
  std::vector<asio::ip::address> out;
  for (const auto& r : results) {
    auto a = r.endpoint().address();
    // Keeps the first occurrence of an address and the resolver's order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

namespace {

// Ports are compared as text: an entry "22" does not cover the target port "022".
bool covers(const TunnelAllowedEntry& e, const asio::ip::address& addr, const std::string& port) {
  return (!e.network || contains(*e.network, addr)) && (e.port.empty() || e.port == port);
}

// Entries are reached through get(i), which may fail for an entry that does not parse.
template <class Get>
kv::Result<bool> allowed(size_t count, Get get, const std::string& target, const HostResolver& resolve) {
  // Comes before the split and the lookup, so with no policy even a target without a port passes.
  if (count == 0) return true;
  auto hp = kv::SplitHostPort(target);
  if (!hp) return hp.error();
  auto addrs = resolve(hp->first);
  if (!addrs) return addrs.error();
  for (const auto& addr : *addrs) {
    bool covered = false;
    for (size_t i = 0; i < count && !covered; ++i) {
      kv::Result<TunnelAllowedEntry> e = get(i);
      if (!e) return e.error();
      covered = covers(*e, addr, hp->second);
    }
    if (!covered) return false;
  }
  return true;
}

}  // namespace

kv::Result<bool> TunnelIsAllowed(const std::vector<std::string>& entries, const std::string& target,
                                 const HostResolver& resolve) {
  // Entries are parsed as the loop reaches them, so one that follows a match is not parsed for
  // that address.
  return allowed(entries.size(), [&](size_t i) { return ParseTunnelAllowed(entries[i]); }, target, resolve);
}

kv::Result<bool> TunnelIsAllowed(const std::vector<TunnelAllowedEntry>& entries, const std::string& target,
                                 const HostResolver& resolve) {
  return allowed(entries.size(), [&](size_t i) { return kv::Result<TunnelAllowedEntry>(entries[i]); }, target,
                 resolve);
}

kv::Result<std::vector<TunnelAllowedEntry>> ParseTunnelAllowedList(const std::vector<std::string>& entries) {
  std::vector<TunnelAllowedEntry> out;
  for (const auto& e : entries) {
    auto parsed = ParseTunnelAllowed(e);
    if (!parsed) return parsed.error();
    out.push_back(std::move(*parsed));
  }
  return out;
}

// Stops at the first failure; tunnels accepted before it stay in config.Client.Tunnels.
kv::Error ParseRemotes(Config& config, const HostResolver& resolve) {
  // This reference is to the options in config.Tunnels, not to config.Client.Tunnels, which grows
  // below.
  const TunnelsConfig& opts = config.Tunnels;
  if (!opts.HostHeader.empty() && !opts.ReverseProxy) {
    return kv::Error("host-header requires enabled reverse-proxy").wrap("invalid tunnels config");
  }
  auto policy = ParseTunnelAllowedList(Items(config.Client.TunnelAllowed));
  if (!policy) return policy.error().rewrap(kv::Sprintf("invalid \"tunnel_allowed\" config: %v", policy.error()));
  for (const auto& text : Items(config.Client.Remotes)) {
    auto r = NewRemote(text);
    if (!r) return r.error().rewrap(kv::Sprintf("failed to decode remote %q: %v", text, r.error()));
    auto ok = TunnelIsAllowed(*policy, r->RemoteAddr(), resolve);
    if (!ok) {
      return ok.error().rewrap(kv::Sprintf("failed to check if remote %q is allowed: %v", text, ok.error()));
    }
    if (!*ok) return kv::Errorf("remote %q is not allowed by \"tunnel_allowed\" config", text);
    // An empty option leaves the scheme that NewRemote produced.
    if (!opts.Scheme.empty()) r->Scheme = opts.Scheme;
    r->HTTPProxy = opts.ReverseProxy;
    r->HostHeader = opts.HostHeader;
    // Created on the first accepted remote, so a configuration without remotes keeps it unset.
    if (!config.Client.Tunnels) config.Client.Tunnels.emplace();
    config.Client.Tunnels->push_back(std::move(*r));
  }
  return {};
}

}  // namespace kivet
