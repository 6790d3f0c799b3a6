// The host's public addresses as an outside web service sees them: one GET over IPv4 only and
// one over IPv6 only, each answered with {"ip": "<address>"}.
#pragma once

#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"
#include "share/http/http_get.h"
#include "share/json.h"

namespace kivet::myip {

// Payload of "ip_addresses". UpdatedAt is never filled: it is always written as the zero time.
struct IPAddresses {
  std::string IPv4;
  std::string IPv6;
  std::string Error;
};

Json ToJSON(const IPAddresses& a);

inline constexpr kv::Duration kRequestTimeout = std::chrono::seconds(2);

// The address the service saw on a request dialled on family (V4 or V6 only). Errors:
// "request to %s failed: %s" (the request cannot be built), the transport's error unchanged
// (time-out included), the JSON decoder's error for a 200 body that is not an object,
// "request to %s failed with status %d: %s" with the body (its first kMaxBodyPrefix bytes).
kv::Result<std::string> GetMyIPs(const kv::ContextPtr& ctx, const std::string& url, http::Family family);

// The test-only name table of KIVET_TEST_RESOLVE ("name=addr,addr;name=addr"), read once: the
// tests serve one name on 127.0.0.1 and ::1, which no hosts file of a test machine offers.
const http::Resolver& TestResolver();

}  // namespace kivet::myip
