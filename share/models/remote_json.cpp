#include "share/models/remote_json.h"

#include "lib/base/format.h"

namespace kivet {

namespace {

kv::Error readOptionalText(const Json& v, std::string_view key, std::optional<std::string>& out) {
  const Json* m = JsonMember(v, key);
  if (!m || m->is_null()) return {};
  std::string s;
  if (auto err = JsonRead(v, key, s)) return err;
  out = std::move(s);
  return {};
}
}  // namespace

Json RemoteToJSON(const Remote& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  j["protocol"] = r.Protocol;
  j["lhost"] = r.LocalHost;
  j["lport"] = r.LocalPort;
  j["lport_random"] = r.LocalPortRandom;
  j["owner"] = r.Owner;
  j["rhost"] = r.RemoteHost;
  j["kivet"] = r.RemotePort;
  j["scheme"] = OrNull(r.Scheme);
  j["acl"] = OrNull(r.ACL);
  j["idle_timeout_minutes"] = r.IdleTimeoutMinutes;
  j["auto_close"] = static_cast<int64_t>(r.AutoClose.count());
  j["http_proxy"] = r.HTTPProxy;
  j["host_header"] = r.HostHeader;
  j["auth_user"] = r.AuthUser;
  j["auth_password"] = r.AuthPassword;
  j["tunnel_url"] = r.TunnelURL;
  return j;
}

kv::Result<Remote> RemoteFromJSON(const Json& v) {
  if (!v.is_object()) return kv::Errorf("json: cannot unmarshal %s into a tunnel", v.type_name());
  Remote r;
  int64_t autoClose = 0;
  kv::Error errs[] = {
      JsonRead(v, "name", r.Name),
      JsonRead(v, "protocol", r.Protocol),
      JsonRead(v, "lhost", r.LocalHost),
      JsonRead(v, "lport", r.LocalPort),
      JsonRead(v, "lport_random", r.LocalPortRandom),
      JsonRead(v, "owner", r.Owner),
      JsonRead(v, "rhost", r.RemoteHost),
      JsonRead(v, "kivet", r.RemotePort),
      readOptionalText(v, "scheme", r.Scheme),
      readOptionalText(v, "acl", r.ACL),
      JsonRead(v, "idle_timeout_minutes", r.IdleTimeoutMinutes),
      JsonRead(v, "auto_close", autoClose),
      JsonRead(v, "http_proxy", r.HTTPProxy),
      JsonRead(v, "host_header", r.HostHeader),
      JsonRead(v, "auth_user", r.AuthUser),
      JsonRead(v, "auth_password", r.AuthPassword),
      JsonRead(v, "tunnel_url", r.TunnelURL),
  };
  for (auto& err : errs) {
    if (err) return err;
  }
  r.AutoClose = kv::Duration(autoClose);
  return r;
}

Json NetworkCardToJSON(const NetworkCard& c) {
  Json j = Json::object();
  j["name"] = c.Name;
  j["max_speed"] = c.MaxSpeed;
  return j;
}

}  // namespace kivet
