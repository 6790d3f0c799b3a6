// Advice added to WebSocket dial errors the operator can act on.
#pragma once

#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet {

inline constexpr kv::Duration kProxyDetectTimeout = std::chrono::seconds(10);

// The dial error with the hint matching its whole text, or the error unchanged.
// ctx, when given, also ends the proxy detection's request.
kv::Error ConnectionErrorHints(const std::string& serverURL, const Logger& logger, const kv::Error& err,
                               const kv::ContextPtr& ctx = nullptr);

struct ProxyDetection {
  std::string message;      // empty when no proxy announced itself
  std::string headersJSON;  // every response header: {"Name":["value",...],...}
};

// A HEAD request to the server's http(s) address, without the agent's proxy or headers; a
// "Via" header in the answer names a proxy in the way.
kv::Result<ProxyDetection> DetectTransparentProxy(const std::string& serverURL,
                                                  kv::Duration timeout = kProxyDetectTimeout,
                                                  const kv::ContextPtr& ctx = nullptr);

}  // namespace kivet
