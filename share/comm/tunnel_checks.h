// Payloads of the server's "check_tunnel_allowed" and "check_port" requests. JSON keys are
// the field names; reading matches them without regard to letter case.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "share/json.h"

namespace kivet {

struct CheckTunnelAllowedRequest {
  std::string Remote;  // target host:port
  static kv::Result<CheckTunnelAllowedRequest> Parse(std::string_view payload);
};

struct CheckTunnelAllowedResponse {
  bool IsAllowed = false;
  Json ToJSON() const { return Json{{"IsAllowed", IsAllowed}}; }
};

struct CheckPortRequest {
  std::string HostPort;  // target host:port
  kv::Duration Timeout{0};  // integer nanoseconds in JSON; 0 is no limit of our own
  static kv::Result<CheckPortRequest> Parse(std::string_view payload);
};

struct CheckPortResponse {
  bool Open = false;
  std::string ErrMsg;  // the connection error; empty when open
  Json ToJSON() const { return Json{{"Open", Open}, {"ErrMsg", ErrMsg}}; }
};

}  // namespace kivet
