/*
 * Converts a tunnel record to and from JSON. Both directions walk one list of key and member
 * pairs, so a member added there is written and read alike, and the list's order is the order of
 * the output. Overloads chosen by member type handle optional text and durations, and a template
 * takes the rest.
 */
#include "share/models/remote_json.h"

#include "lib/base/format.h"

namespace kivet {

namespace {

// The record's keys, once for both directions: f(key, member) for each member in JSON order.
template <class R, class F>
void remoteFields(R& r, F&& f) {
  f("name", r.Name);
  f("protocol", r.Protocol);
  f("lhost", r.LocalHost);
  f("lport", r.LocalPort);
  f("lport_random", r.LocalPortRandom);
  f("owner", r.Owner);
  f("rhost", r.RemoteHost);
  f("kivet", r.RemotePort);
  f("scheme", r.Scheme);
  f("acl", r.ACL);
  f("idle_timeout_minutes", r.IdleTimeoutMinutes);
  f("auto_close", r.AutoClose);
  f("http_proxy", r.HTTPProxy);
  f("host_header", r.HostHeader);
  f("auth_user", r.AuthUser);
  f("auth_password", r.AuthPassword);
  f("tunnel_url", r.TunnelURL);
}

// The plain overloads below win for optional text and durations, since C++ prefers them to a
// template on an equal match.
template <class T>
Json fieldJSON(const T& v) {
  return Json(v);
}
Json fieldJSON(const std::optional<std::string>& v) { return OrNull(v); }
// Durations travel as integer nanoseconds.
Json fieldJSON(const kv::Duration& d) { return static_cast<int64_t>(d.count()); }

template <class T>
kv::Error readField(const Json& v, std::string_view key, T& out) {
  return JsonRead(v, key, out);
}
// Absent or null leaves it unset.
kv::Error readField(const Json& v, std::string_view key, std::optional<std::string>& out) {
  const Json* m = JsonMember(v, key);
  // Returning here keeps an unset value apart from an empty string, which is stored as present.
  if (!m || m->is_null()) return {};
  std::string s;
  if (auto err = JsonRead(v, key, s)) return err;
  out = std::move(s);
  return {};
}
kv::Error readField(const Json& v, std::string_view key, kv::Duration& out) {
  int64_t nanos = 0;
  if (auto err = JsonRead(v, key, nanos)) return err;
  out = kv::Duration(nanos);
  return {};
}

}  // namespace

Json RemoteToJSON(const Remote& r) {
  Json j = Json::object();
  remoteFields(r, [&](const char* key, const auto& member) { j[key] = fieldJSON(member); });
  return j;
}

kv::Result<Remote> RemoteFromJSON(const Json& v) {
  if (!v.is_object()) return kv::Errorf("json: cannot unmarshal %s into a tunnel", v.type_name());
  Remote r;
  kv::Error err;
  // Once err is set the remaining members are skipped, so the first failure in list order is
  // reported and no half-read record is returned.
  remoteFields(r, [&](const char* key, auto& member) {
    if (!err) err = readField(v, key, member);
  });
  if (err) return err;
  return r;
}

Json NetworkCardToJSON(const NetworkCard& c) {
  Json j = Json::object();
  j["name"] = c.Name;
  j["max_speed"] = c.MaxSpeed;
  return j;
}

}  // namespace kivet
