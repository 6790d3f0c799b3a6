/*
 * Parses a remote written as text into host, port and protocol fields, and formats such fields
 * back into addresses and log text. NewRemote cuts off a protocol suffix, splits the rest at
 * colons and assigns the pieces from right to left, because those on the left are optional. The
 * member methods read the fields and change none.
 */
#include "share/models/remote.h"

#include <vector>

#include "lib/net/hostport.h"
#include "lib/net/url.h"

namespace kivet {
namespace {

bool isDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a::b" becomes "a", "" and "b".
std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1) {
    out.push_back(s.substr(start, i - start));
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string Remote::RemoteAddr() const { return kv::JoinHostPort(RemoteHost, RemotePort); }

std::string Remote::Local() const { return kv::JoinHostPort(LocalHost, LocalPort); }

std::string Remote::String() const {
  std::string s = LocalHost + ":" + LocalPort + ":" + RemoteAddr();
  // NewRemote assumes tcp when there is no suffix, so it goes unprinted.
  if (Protocol != "tcp") s += "/" + Protocol;
  if (ACL) s += "(acl:" + *ACL + ")";
  return s;
}

// The match works both ways round: "tcp+udp" matches "tcp" or "udp" on either side, while "tcp"
// against "udp" does not.
bool Remote::IsProtocol(const std::string& p) const {
  if (Protocol == p) return true;
  auto single = [](const std::string& x) { return x == "tcp" || x == "udp"; };
  return (Protocol == "tcp+udp" && single(p)) || (p == "tcp+udp" && single(Protocol));
}

kv::Result<std::pair<std::string, std::string>> Remote::GetTunnelDomains() const {
  auto u = kv::ParseURL(TunnelURL);
  if (!u) return u.error();
  std::string host = u->Hostname();
  // Splits at the first dot: "a.b.example" gives "a" and "b.example".
  size_t dot = host.find('.');
  if (dot == std::string::npos) return std::pair<std::string, std::string>{host, ""};
  return std::pair<std::string, std::string>{host.substr(0, dot), host.substr(dot + 1)};
}

kv::Result<Remote> NewRemote(const std::string& text) {
  Remote r;
  r.Protocol = "tcp";
  std::string endpoint = text;
  // A protocol suffix counts only in lower case and only at the very end.
  if (size_t slash = text.rfind('/'); slash != std::string::npos) {
    std::string suffix = text.substr(slash + 1);
    if (suffix == "tcp" || suffix == "udp" || suffix == "tcp+udp") {
      endpoint = text.substr(0, slash);
      r.Protocol = suffix;
    }
  }
  std::vector<std::string> parts = splitAll(endpoint, ':');
  if (parts.size() > 4) return kv::Error("Invalid remote");
  // For "8080:example.org:80", 80 becomes the remote port, example.org the remote host and 8080
  // the local port.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string& p = *it;
    if (isDigits(p)) {
      (r.RemotePort.empty() ? r.RemotePort : r.LocalPort) = p;
      continue;
    }
    // Reading from the right, a host met before a port means the text does not end in one, as in
    // "80:example.org".
    if (r.RemotePort.empty() && r.LocalPort.empty()) return kv::Error("Missing ports");
    if (!kv::ParseURL(p).ok()) return kv::Error("Invalid host");
    (r.RemoteHost.empty() ? r.RemoteHost : r.LocalHost) = p;
  }
  if (!r.LocalPort.empty() && r.LocalHost.empty()) r.LocalHost = "0.0.0.0";
  if (r.RemoteHost.empty()) r.RemoteHost = "127.0.0.1";
  return r;
}

std::string NewDownstreamProxyURL(const std::string& subdomain, const std::string& baseDomain,
                                  const std::string& port) {
  std::string u = "https://" + subdomain + "." + baseDomain;
  if (!port.empty()) u += ":" + port;
  return u;
}

}  // namespace kivet
