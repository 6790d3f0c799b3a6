#include "share/clientconfig/config_json.h"

#include <algorithm>
#include <cctype>

#include "lib/base/format.h"
#include "share/models/remote_json.h"

namespace kivet {

namespace {

std::string maskNonEmpty(const std::string& s) { return s.empty() ? s : kMaskedSecret; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int64_t nanos(kv::Duration d) { return static_cast<int64_t>(d.count()); }

Json maskedList(const StringList& l, std::string (*mask)(const std::string&)) {
  if (!l) return nullptr;
  Json a = Json::array();
  for (const auto& s : *l) a.push_back(mask(s));
  return a;
}

Json regexps(const std::vector<std::shared_ptr<const re2::RE2>>& res) {
  // The compiled form has no members the peer could read; one empty object stands for each.
  if (res.empty()) return nullptr;
  Json a = Json::array();
  for (size_t i = 0; i < res.size(); ++i) a.push_back(Json::object());
  return a;
}

Json urlJSON(const kv::URL& u) {
  Json j = Json::object();
  j["Scheme"] = u.scheme;
  j["Opaque"] = u.opaque;
  j["User"] = u.user ? Json::object() : Json(nullptr);
  j["Host"] = u.host;
  j["Path"] = u.path;
  j["RawPath"] = u.rawPath;
  j["OmitHost"] = u.omitHost;
  j["ForceQuery"] = u.forceQuery;
  j["RawQuery"] = u.rawQuery;
  j["Fragment"] = u.fragment;
  j["RawFragment"] = u.rawFragment;
  return j;
}

Json card(const std::optional<NetworkCard>& c) { return c ? NetworkCardToJSON(*c) : Json(nullptr); }

Json clientJSON(const ClientConfig& c, bool mask) {
  Json j = Json::object();
  j["server"] = c.Server;
  j["fallback_servers"] = OrNull(c.FallbackServers);
  j["server_switchback_interval"] = nanos(c.ServerSwitchbackInterval);
  j["fingerprint"] = c.Fingerprint;
  j["auth"] = mask ? MaskAuth(c.Auth) : c.Auth;
  j["proxy"] = mask ? MaskURLPassword(c.Proxy) : c.Proxy;
  j["id"] = c.ID;
  j["use_system_id"] = c.UseSystemID;
  j["name"] = c.Name;
  j["use_hostname"] = c.UseHostname;
  j["tags"] = OrNull(c.Tags);
  j["labels"] = OrNull(c.Labels);
  j["remotes"] = OrNull(c.Remotes);
  j["tunnel_allowed"] = OrNull(c.TunnelAllowed);
  j["allow_root"] = c.AllowRoot;
  j["updates_interval"] = nanos(c.UpdatesInterval);
  j["data_dir"] = c.DataDir;
  j["bind_interface"] = c.BindInterface;
  j["ip_api_url"] = c.IPAPIURL;
  j["ip_refresh_min"] = c.IPRefreshMin;
  j["proxy_url"] = c.ProxyURL ? urlJSON(*c.ProxyURL) : Json(nullptr);
  if (c.Tunnels) {
    Json t = Json::array();
    for (const auto& r : *c.Tunnels) {
      Json rj = RemoteToJSON(r);
      if (mask) rj["auth_password"] = maskNonEmpty(r.AuthPassword);
      t.push_back(std::move(rj));
    }
    j["tunnels"] = std::move(t);
  } else {
    j["tunnels"] = nullptr;
  }
  j["auth_user"] = c.AuthUser;
  j["auth_pass"] = mask ? maskNonEmpty(c.AuthPass) : c.AuthPass;
  return j;
}

Json connectionJSON(const ConnectionConfig& c, bool mask) {
  Json j = Json::object();
  j["keep_alive"] = nanos(c.KeepAlive);
  j["keep_alive_timeout"] = nanos(c.KeepAliveTimeout);
  j["max_retry_count"] = c.MaxRetryCount;
  j["max_retry_interval"] = nanos(c.MaxRetryInterval);
  j["headers"] = mask ? maskedList(c.HeadersRaw, MaskRawHeader) : OrNull(c.HeadersRaw);
  j["hostname"] = c.Hostname;
  j["watchdog_integration"] = c.WatchdogIntegration;
  if (c.HTTPHeaders) {
    Json h = Json::object();
    for (const auto& [name, values] : *c.HTTPHeaders) {
      Json a = Json::array();
      for (const auto& v : values) a.push_back(mask ? MaskHeaderValue(name, v) : v);
      h[name] = std::move(a);
    }
    j["http_headers"] = std::move(h);
  } else {
    j["http_headers"] = nullptr;
  }
  return j;
}

Json loggingJSON(const LogConfig& c) {
  Json out = Json::object();
  out["File"] = c.Output.file ? Json::object() : Json(nullptr);
  Json j = Json::object();
  j["log_file"] = std::move(out);
  j["log_level"] = static_cast<int>(c.Level);
  return j;
}

Json commandsJSON(const CommandsConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["send_back_limit"] = c.SendBackLimit;
  j["allow"] = OrNull(c.Allow);
  j["deny"] = OrNull(c.Deny);
  j["order"] = OrNull(c.Order);
  j["allow_regexp"] = regexps(c.AllowRegexp);
  j["deny_regexp"] = regexps(c.DenyRegexp);
  return j;
}

Json monitoringJSON(const MonitoringConfig& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["interval"] = nanos(c.Interval);
  j["fs_type_include"] = OrNull(c.FSTypeInclude);
  j["fs_path_exclude"] = OrNull(c.FSPathExclude);
  j["fs_path_exclude_recurse"] = c.FSPathExcludeRecurse;
  j["fs_identify_mountpoints_by_device"] = c.FSIdentifyMountpointsByDevice;
  j["pm_enabled"] = c.PMEnabled;
  j["pm_kerneltasks_enabled"] = c.PMKerneltasksEnabled;
  j["pm_max_number_processes"] = c.PMMaxNumberProcesses;
  j["net_lan"] = OrNull(c.NetLan);
  j["net_wan"] = OrNull(c.NetWan);
  j["lan_card"] = card(c.LanCard);
  j["wan_card"] = card(c.WanCard);
  return j;
}

}  // namespace

std::string MaskAuth(const std::string& auth) {
  auto colon = auth.find(':');
  if (colon == std::string::npos) return maskNonEmpty(auth);
  return auth.substr(0, colon + 1) + maskNonEmpty(auth.substr(colon + 1));
}

std::string MaskURLPassword(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return url;
  return url.substr(0, colon + 1) + kMaskedSecret + url.substr(at);
}

std::string MaskHeaderValue(const std::string& name, const std::string& value) {
  std::string_view n = trimSpace(name);
  if (kv::EqualFold(n, "User-Agent") || kv::EqualFold(n, "Host")) return value;
  return maskNonEmpty(value);
}

std::string MaskRawHeader(const std::string& entry) {
  auto colon = entry.find(':');
  // Without a separator the whole entry could be the secret.
  if (colon == std::string::npos) return maskNonEmpty(entry);
  std::string name = entry.substr(0, colon);
  std::string value(trimSpace(std::string_view(entry).substr(colon + 1)));
  if (MaskHeaderValue(name, value) == value) return entry;
  return name + ": " + maskNonEmpty(value);
}

Json ConfigToJSON(const Config& c, bool maskSecrets) {
  Json j = Json::object();
  j["client"] = clientJSON(c.Client, maskSecrets);
  j["connection"] = connectionJSON(c.Connection, maskSecrets);
  j["logging"] = loggingJSON(c.Logging);
  j["remote_commands"] = commandsJSON(c.RemoteCommands);
  Json scripts = Json::object();
  scripts["enabled"] = c.RemoteScripts.Enabled;
  j["remote_scripts"] = std::move(scripts);
  j["monitoring"] = monitoringJSON(c.Monitoring);
  Json files = Json::object();
  files["protected"] = OrNull(c.FileReception.Protected);
  files["enabled"] = c.FileReception.Enabled;
  j["file_reception"] = std::move(files);
  j["interpreter_aliases"] = OrNull(c.InterpreterAliases);
  if (c.InterpreterAliasesEncodings) {
    Json e = Json::object();
    for (const auto& [alias, enc] : *c.InterpreterAliasesEncodings) {
      Json ej = Json::object();
      ej["input_encoding"] = enc.InputEncoding;
      ej["output_encoding"] = enc.OutputEncoding;
      e[alias] = std::move(ej);
    }
    j["interpreter_aliases_encodings"] = std::move(e);
  } else {
    j["interpreter_aliases_encodings"] = nullptr;
  }
  return j;
}

std::string ConfigLogText(const Config& c) { return MarshalJSON(ConfigToJSON(c, true)); }

}  // namespace kivet
