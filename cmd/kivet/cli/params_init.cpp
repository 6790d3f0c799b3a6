#include "cmd/kivet/cli/params_init.h"

#include <cstdlib>

#include "lib/base/duration.h"
#include "share/clientconfig/config.h"

namespace kivet::cli {

namespace {

struct FlagDef {
  const char* names;  // CLI11 form: "-c,--config"
  FlagKind kind;
  const char* key;
  const char* textDefault = "";
  bool boolDefault = false;
};

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string longName(const std::string& names) {
  auto p = names.rfind("--");
  return names.substr(p + 2);
}

}  // namespace

std::optional<Json> Flag::Value() const {
  switch (kind) {
    case FlagKind::kText:
    case FlagKind::kDuration: return Json(text);
    case FlagKind::kBool: return Json(boolean);
    case FlagKind::kInt: return Json(integer);
    case FlagKind::kList:
      if (!Changed()) return std::nullopt;
      return Json(list);
  }
  return std::nullopt;
}

void FlagSet::SetFlags(CLI::App& app) {
  using K = FlagKind;
  const std::string dataDir = DefaultDataDir();
  const std::string fingerprint = envOrEmpty("KIVET_FINGERPRINT");
  const std::string auth = envOrEmpty("KIVET_AUTH");
  const FlagDef defs[] = {
      {"-c,--config", K::kText, ""},
      {"--service", K::kText, ""},
      {"--service-user", K::kText, "", "kivet"},
      {"--scheme", K::kText, ""},
      {"--enable-reverse-proxy", K::kBool, ""},
      {"--host-header", K::kText, ""},
      {"--fingerprint", K::kText, "client.fingerprint", fingerprint.c_str()},
      {"--auth", K::kText, "client.auth", auth.c_str()},
      {"--keepalive", K::kDuration, "connection.keep_alive", "0s"},
      {"--max-retry-count", K::kInt, "connection.max_retry_count"},
      {"--max-retry-interval", K::kDuration, "connection.max_retry_interval", "0s"},
      {"--proxy", K::kText, "client.proxy"},
      {"--header", K::kList, "connection.headers"},
      {"--use-system-id", K::kBool, "client.use_system_id", "", true},
      {"--id", K::kText, "client.id"},
      {"--use-hostname", K::kBool, "client.use_hostname", "", true},
      {"--name", K::kText, "client.name"},
      {"-t,--tag", K::kList, "client.tags"},
      {"--hostname", K::kText, "connection.hostname"},
      {"-l,--log-file", K::kText, "logging.log_file"},
      {"--log-level", K::kText, "logging.log_level"},
      {"--allow-root", K::kBool, "client.allow_root"},
      {"--remote-commands-enabled", K::kBool, "remote-commands.enabled"},
      {"--remote-scripts-enabled", K::kBool, "remote-scripts.enabled"},
      {"--data-dir", K::kText, "client.data_dir", dataDir.c_str()},
      {"--remote-commands-send-back-limit", K::kInt, "remote-commands.send_back_limit"},
      {"--updates-interval", K::kDuration, "client.updates_interval", "0s"},
      {"--fallback-server", K::kList, "client.fallback_servers"},
      {"--server-switchback-interval", K::kDuration, "client.server_switchback_interval", "0s"},
      {"--monitoring-enabled", K::kBool, "monitoring.enabled"},
      {"--monitoring-interval", K::kDuration, "monitoring.interval", "0s"},
      {"--monitoring-fs-type-include", K::kList, "monitoring.fs_type_include"},
      {"--monitoring-fs-path-exclude", K::kList, "monitoring.fs_path_exclude"},
      {"--monitoring-fs-path-exclude-recurse", K::kBool, "monitoring.fs_path_exclude_recurse"},
      {"--monitoring-fs-identify-mountpoints-by-device", K::kBool, "monitoring.fs_identify_mountpoints_by_device"},
      {"--monitoring-pm-enabled", K::kBool, "monitoring.pm_enabled"},
      {"--monitoring-pm-kerneltasks-enabled", K::kBool, "monitoring.pm_kerneltasks_enabled"},
      {"--monitoring-pm-max-number-processes", K::kInt, "monitoring.pm_max_number_processes"},
      {"--monitoring-net-lan", K::kList, "monitoring.net_lan"},
      {"--monitoring-net-wan", K::kList, "monitoring.net_wan"},
      {"--file-reception-protected", K::kList, "file-reception.protected"},
      {"--file-reception-enabled", K::kBool, "file-reception.enabled", "", true},
      {"--bind-interface", K::kText, "client.bind_interface"},
  };

  CLI::Validator duration(
      [](std::string& s) -> std::string {
        auto d = kv::ParseDuration(s);
        return d ? "" : d.error().text();
      },
      "DURATION");

  for (const auto& d : defs) {
    Flag& f = flags_.emplace_back();
    f.name = longName(d.names);
    f.key = d.key;
    f.kind = d.kind;
    f.text = d.textDefault;
    f.boolean = d.boolDefault;
    switch (d.kind) {
      case K::kText: f.option = app.add_option(d.names, f.text); break;
      case K::kDuration: f.option = app.add_option(d.names, f.text)->check(duration); break;
      case K::kBool: f.option = app.add_flag(d.names, f.boolean); break;
      case K::kInt: f.option = app.add_option(d.names, f.integer); break;
      case K::kList:
        // One item per occurrence, so a flag never swallows the positional arguments after it.
        f.option = app.add_option(d.names, f.list)
                       ->expected(1)
                       ->allow_extra_args(false)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
    }
  }
  app.add_option("args", args_);
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::GetString(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f ? f->text : "";
}

bool FlagSet::GetBool(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->boolean;
}

}  // namespace kivet::cli
