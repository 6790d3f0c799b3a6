// What the tunnel code needs of the "tunnel_allowed" policy: the test of one target and the
// list's text for log lines. The core builds it from TunnelIsAllowed and the configuration.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace kivet {

struct TunnelPolicy {
  // (allowed or not) for a target "host:port", or the error of the test. Unset allows all.
  std::function<kv::Result<bool>(const std::string& target)> isAllowed;
  // The list as log lines print it, for example "[10.0.0.0/8 22]".
  std::string text;

  kv::Result<bool> Allows(const std::string& target) const { return isAllowed ? isAllowed(target) : true; }
};

// A list of texts in the form log lines print it: "[a b c]".
inline std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace kivet
