/*
 * Decodes the two tunnel check requests from JSON. Both Parse methods first pass the payload
 * through parseObject, which settles what counts as an object, and then read their fields by key,
 * returning the first error.
 */
#include "share/comm/tunnel_checks.h"

#include "lib/base/format.h"

namespace kivet {

namespace {

// The payload as a JSON object; null is an empty one.
kv::Result<Json> parseObject(std::string_view payload, std::string_view type) {
  auto j = ParseJSON(payload);
  if (!j.ok()) return j.error();
  if (j->is_null()) return Json::object();
  // Arrays, strings, numbers and booleans end here; the error names both the JSON type found and
  // the request type wanted.
  if (!j->is_object()) return kv::Errorf("json: cannot unmarshal %s into value of type %s", j->type_name(), type);
  return j;
}

}  // namespace

kv::Result<CheckTunnelAllowedRequest> CheckTunnelAllowedRequest::Parse(std::string_view payload) {
  auto j = parseObject(payload, "CheckTunnelAllowedRequest");
  if (!j.ok()) return j.error();
  CheckTunnelAllowedRequest r;
  if (auto err = JsonRead(*j, "Remote", r.Remote)) return err;
  return r;
}

kv::Result<CheckPortRequest> CheckPortRequest::Parse(std::string_view payload) {
  auto j = parseObject(payload, "CheckPortRequest");
  if (!j.ok()) return j.error();
  CheckPortRequest r;
  // Read as a plain integer first and converted below: 1500000000 becomes 1.5 seconds.
  int64_t ns = 0;
  if (auto err = JsonRead(*j, "HostPort", r.HostPort)) return err;
  if (auto err = JsonRead(*j, "Timeout", ns)) return err;
  r.Timeout = kv::Duration(ns);
  return r;
}

}  // namespace kivet
