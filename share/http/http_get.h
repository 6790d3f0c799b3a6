// A small HTTP/1.1 GET client for the agent's own look-ups (the external-address service):
// one request at a time, a time limit over the whole exchange, redirects followed, a bounded
// body prefix, and the address family of every connection chosen by the caller.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"
#include "share/tcp_stream.h"

namespace kivet::http {

enum class Family { Any, V4, V6 };

// The answers of a service that only names an address fit many times over; whatever is beyond
// this is never read, so a huge or endless body costs neither memory nor time.
inline constexpr size_t kMaxBodyPrefix = 16 * 1024;
inline constexpr int kMaxRedirects = 10;

using Resolver = kivet::Resolver;

struct GetOptions {
  kv::Duration timeout = std::chrono::seconds(30);  // the whole exchange, redirects included
  Family family = Family::Any;                      // every connection dialled on this family only
  size_t maxBody = kMaxBodyPrefix;
  std::string caFile{};  // extra trust anchors besides the system store
  // Consulted before the system resolver; an empty answer falls through to it.
  Resolver resolve{};
  bool head = false;  // see Head
};

struct GetResponse {
  unsigned status = 0;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body went on beyond that
  std::string reason;                                         // HEAD only
  std::vector<std::pair<std::string, std::string>> headers;  // HEAD only, in the order received
};

// The URL's text with its password replaced by "xxxxx", for logs and error texts.
std::string Redacted(const std::string& url);

// Sends "GET url" with only Host (no User-Agent, no Accept-Encoding; Basic authorization when
// the URL names a user) and reads the answer. The password never appears in an error.
// Errors read like `Get "<url>": <cause>`, the cause being the dial ("dial tcp4 <host:port>:
// ..."), the TLS set-up, the exchange, "stopped after 10 redirects", or the time limit
// ("context deadline exceeded (Client.Timeout exceeded while awaiting headers)"). ctx ending
// aborts every step at once with its error.
kv::Result<GetResponse> Get(const kv::ContextPtr& ctx, const std::string& url, const GetOptions& options);

// "HEAD url" the same way, without body, redirects or authorization, for the WebSocket dial's
// proxy detection. Errors are the cause alone, the dial's in the WebSocket dial's wording ("dial
// tcp <host:port>: <system text>"), "no answer from <host> within <timeout>" at the limit, or
// ctx's own error.
kv::Result<GetResponse> Head(const kv::ContextPtr& ctx, const std::string& url, kv::Duration timeout);

}  // namespace kivet::http
