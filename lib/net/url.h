// URLs as RFC 3986 reads them, with the field set and text form of the common
// "scheme://user:pass@host:port/path?query#fragment" parser of the agent's peers.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"

namespace kv {

struct UserInfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
};

struct URL {
  std::string scheme;
  std::string opaque;              // encoded opaque data ("mailto:x")
  std::optional<UserInfo> user;    // username and password information
  std::string host;                // host or host:port ("[::1]:80" keeps its brackets)
  std::string path;                // decoded path
  std::string rawPath;             // encoded path hint when the default encoding differs
  bool omitHost = false;           // do not emit an empty host
  bool forceQuery = false;         // append a query ("?") even when rawQuery is empty
  std::string rawQuery;            // encoded query values, without "?"
  std::string fragment;            // decoded fragment, without "#"
  std::string rawFragment;         // encoded fragment hint

  // Reassembles the URL into its text form.
  std::string String() const;
  // The text with the password replaced by "xxxxx".
  std::string Redacted() const;
  // Host without port, brackets removed from IPv6 literals.
  std::string Hostname() const;
  // Port text, or empty.
  std::string Port() const;
  // Port text, or the scheme's own port: 443 for wss and https, 1080 for socks*, else 80.
  std::string PortOrDefault() const;
  // The request line's target: the encoded path ("/" when empty) and the query.
  std::string RequestTarget() const;
};

// Parses raw as an absolute URL or a reference. Errors read `parse "<raw>": <reason>`.
Result<URL> ParseURL(const std::string& raw);

}  // namespace kv
