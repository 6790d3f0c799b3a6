/*
 * Answers two server requests by decoding the payload, running one test and encoding the outcome
 * as JSON. An undecodable payload is returned as an error instead of a reply.
 */
#include "client/tunnel_checks.h"

#include "client/system/port_check.h"
#include "share/comm/tunnel_checks.h"

namespace kivet {

kv::Result<Json> checkTunnelAllowed(std::string_view payload, const TunnelPolicy& policy, const Logger& logger) {
  auto req = CheckTunnelAllowedRequest::Parse(payload);
  if (!req.ok()) return req.error();
  auto allowed = policy.Allows(req->Remote);
  if (!allowed.ok()) return allowed.error();
  // A refusal is logged and still answered.
  if (!*allowed)
    logger.Errorf("Tunnel to %q not allowed based on \"tunnel_allowed\" config: %v", req->Remote, policy.text);
  return CheckTunnelAllowedResponse{*allowed}.ToJSON();
}

kv::Result<Json> checkPort(std::string_view payload) {
  auto req = CheckPortRequest::Parse(payload);
  if (!req.ok()) return req.error().wrap("failed to decode CheckPortRequest");
  CheckPortResponse resp;
  // A failed dial is a normal reply, with its text in ErrMsg.
  kv::Error err = IsPortOpen(req->HostPort, req->Timeout);
  resp.Open = err.ok();
  resp.ErrMsg = err.text();
  return resp.ToJSON();
}

}  // namespace kivet
