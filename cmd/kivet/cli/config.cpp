/*
 * Builds the client configuration by layering several sources in a KeyStore and decoding the
 * outcome into one Config. DecodeConfig drives it: defaults and bound flags are registered first,
 * then the TOML file is parsed into a JSON tree, and the keys of one table are looked up and
 * decoded. Positional arguments and the attributes file come last and write to the record
 * directly, so they win over whatever the store held. A bad configuration file or value ends the
 * decoding, while a bad attributes file is only reported.
 */
#include "cmd/kivet/cli/config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "lib/base/format.h"
#include "lib/base/u8path.h"
#include "share/decode_hooks.h"
#include "share/logger/logger.h"

namespace kivet::cli {

namespace {

using namespace std::chrono_literals;

// Goes byte by byte. The cast matters because tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lowers only the first letter, so the system text reads on after a prefix: "open nope.toml: no
// such file or directory".
std::string systemError(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

kv::Result<std::string> readFile(const std::string& path) {
  // The path is UTF-8; a narrow path would be read in the Windows ANSI code page.
  std::ifstream in(kv::PathFromUTF8(path), std::ios::binary);
  if (!in) return kv::Errorf("open %s: %s", path, systemError(errno));
  std::ostringstream ss;
  // For an empty file this insertion sets failbit on ss, not badbit on in, so the result is an
  // empty text and no error.
  ss << in.rdbuf();
  if (in.bad()) return kv::Errorf("read %s: %s", path, systemError(errno));
  return ss.str();
}

// Recurses through tables and arrays and keeps numbers and booleans typed. Key names keep their
// case, which label and alias names need; matching without regard to case is left to the lookup.
Json tomlToJson(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json o = Json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = tomlToJson(v);
    return o;
  }
  if (auto a = n.as_array()) {
    Json arr = Json::array();
    for (const auto& v : *a) arr.push_back(tomlToJson(v));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates and times have no field of their own; they stay the text they were written as. Printed
  // as bare values: through the node they would bring in the whole TOML writer.
  std::ostringstream ss;
  // Each cast gives null for another node type, so just one of these three lines writes.
  if (auto d = n.as_date()) ss << d->get();
  if (auto t = n.as_time()) ss << t->get();
  if (auto dt = n.as_date_time()) ss << dt->get();
  return ss.str();
}

// Known extensions are tried before the bare name, as other tools name the same file.
const char* const kConfigExtensions[] = {"toml", "json", "yaml", "yml", "ini"};

// The names are relative, so the working directory decides what is found. With both
// kivet.conf.toml and kivet.conf.json present the first in the list wins, and a directory of such
// a name is passed over.
std::optional<std::string> findDefaultConfig() {
  // With an error_code a failed status query counts as "not found" instead of throwing.
  std::error_code ec;
  for (const char* ext : kConfigExtensions) {
    std::string name = std::string(kDefaultConfigFile) + "." + ext;
    if (std::filesystem::is_regular_file(name, ec)) return name;
  }
  if (std::filesystem::is_regular_file(kDefaultConfigFile, ec)) return std::string(kDefaultConfigFile);
  return std::nullopt;
}

using Decoder = kv::Error (*)(const Json&, Config&);

// Each pair of member pointers makes its own function: into<&C::Client, &CC::Server> decodes into
// c.Client.Server. All of them share the Decoder signature, so fields of different types fit in
// one table.
template <auto Section, auto Field>
kv::Error into(const Json& v, Config& c) {
  return DecodeValue(v, (c.*Section).*Field);
}

// The key serves both as the name looked up in the store and as the prefix of a decoding error. It
// has to be lower case with dots between sections.
struct KeyRule {
  const char* key;
  Decoder decode;
};

using C = Config;
using CC = ClientConfig;
using CN = ConnectionConfig;
using LC = LogConfig;
using RC = CommandsConfig;
using MC = MonitoringConfig;
using FR = FileReceptionConfig;

// Every key of the record; the section table's key decodes onto the field of that name.
const KeyRule kKeys[] = {
    {"client.attributes_file_path", into<&C::Client, &CC::AttributesFilePath>},
    {"client.server", into<&C::Client, &CC::Server>},
    {"client.fallback_servers", into<&C::Client, &CC::FallbackServers>},
    {"client.server_switchback_interval", into<&C::Client, &CC::ServerSwitchbackInterval>},
    {"client.fingerprint", into<&C::Client, &CC::Fingerprint>},
    {"client.auth", into<&C::Client, &CC::Auth>},
    {"client.proxy", into<&C::Client, &CC::Proxy>},
    {"client.id", into<&C::Client, &CC::ID>},
    {"client.use_system_id", into<&C::Client, &CC::UseSystemID>},
    {"client.name", into<&C::Client, &CC::Name>},
    {"client.use_hostname", into<&C::Client, &CC::UseHostname>},
    {"client.tags", into<&C::Client, &CC::Tags>},
    {"client.labels", into<&C::Client, &CC::Labels>},
    {"client.remotes", into<&C::Client, &CC::Remotes>},
    {"client.tunnel_allowed", into<&C::Client, &CC::TunnelAllowed>},
    {"client.allow_root", into<&C::Client, &CC::AllowRoot>},
    {"client.updates_interval", into<&C::Client, &CC::UpdatesInterval>},
    {"client.data_dir", into<&C::Client, &CC::DataDir>},
    {"client.bind_interface", into<&C::Client, &CC::BindInterface>},
    {"client.ip_api_url", into<&C::Client, &CC::IPAPIURL>},
    {"client.ip_refresh_min", into<&C::Client, &CC::IPRefreshMin>},
    {"connection.keep_alive", into<&C::Connection, &CN::KeepAlive>},
    {"connection.keep_alive_timeout", into<&C::Connection, &CN::KeepAliveTimeout>},
    {"connection.max_retry_count", into<&C::Connection, &CN::MaxRetryCount>},
    {"connection.max_retry_interval", into<&C::Connection, &CN::MaxRetryInterval>},
    {"connection.headers", into<&C::Connection, &CN::HeadersRaw>},
    {"connection.hostname", into<&C::Connection, &CN::Hostname>},
    {"connection.watchdog_integration", into<&C::Connection, &CN::WatchdogIntegration>},
    {"logging.log_file", into<&C::Logging, &LC::Output>},
    {"logging.log_level", into<&C::Logging, &LC::Level>},
    {"remote-commands.enabled", into<&C::RemoteCommands, &RC::Enabled>},
    {"remote-commands.send_back_limit", into<&C::RemoteCommands, &RC::SendBackLimit>},
    {"remote-commands.allow", into<&C::RemoteCommands, &RC::Allow>},
    {"remote-commands.deny", into<&C::RemoteCommands, &RC::Deny>},
    {"remote-commands.order", into<&C::RemoteCommands, &RC::Order>},
    {"remote-scripts.enabled", into<&C::RemoteScripts, &ScriptsConfig::Enabled>},
    {"monitoring.enabled", into<&C::Monitoring, &MC::Enabled>},
    {"monitoring.interval", into<&C::Monitoring, &MC::Interval>},
    {"monitoring.fs_type_include", into<&C::Monitoring, &MC::FSTypeInclude>},
    {"monitoring.fs_path_exclude", into<&C::Monitoring, &MC::FSPathExclude>},
    {"monitoring.fs_path_exclude_recurse", into<&C::Monitoring, &MC::FSPathExcludeRecurse>},
    {"monitoring.fs_identify_mountpoints_by_device", into<&C::Monitoring, &MC::FSIdentifyMountpointsByDevice>},
    {"monitoring.pm_enabled", into<&C::Monitoring, &MC::PMEnabled>},
    {"monitoring.pm_kerneltasks_enabled", into<&C::Monitoring, &MC::PMKerneltasksEnabled>},
    {"monitoring.pm_max_number_processes", into<&C::Monitoring, &MC::PMMaxNumberProcesses>},
    {"monitoring.net_lan", into<&C::Monitoring, &MC::NetLan>},
    {"monitoring.net_wan", into<&C::Monitoring, &MC::NetWan>},
    {"file-reception.protected", into<&C::FileReception, &FR::Protected>},
    {"file-reception.enabled", into<&C::FileReception, &FR::Enabled>},
    {"interpreter-aliases", [](const Json& v, Config& c) { return DecodeValue(v, c.InterpreterAliasesConfig); }},
};

// Durations enter the store as a plain count of nanoseconds, the same unit a bare number in the
// file has.
Json nanos(kv::Duration d) { return static_cast<int64_t>(d.count()); }

// A space goes in once s holds more than the opening bracket, so a and b give [a b].
std::string goList(const StringList& l) {
  std::string s = "[";
  for (const auto& t : Items(l)) s += (s.size() > 1 ? " " : "") + t;
  return s + "]";
}

// An unset map prints as map[], just like an empty one. Entries come in key order, as in map[k:v
// x:y].
std::string goMap(const StringMap& m) {
  std::string s = "map[";
  bool first = true;
  if (m) {
    for (const auto& [k, v] : *m) {
      s += (first ? "" : " ") + k + ":" + v;
      first = false;
    }
  }
  return s + "]";
}

}  // namespace

// Keys are lowered on the way in here and again in Get, so callers may write them in any case.
void KeyStore::Set(const std::string& key, Json value) { explicit_[lower(key)] = std::move(value); }
void KeyStore::SetDefault(const std::string& key, Json value) { defaults_[lower(key)] = std::move(value); }
// Keeps the pointer only: the flag must outlive the store, and its value is read at lookup time.
void KeyStore::BindFlag(const std::string& key, const Flag* flag) { flags_[lower(key)] = flag; }

std::string DefaultConfigFile() { return findDefaultConfig().value_or(kDefaultConfigFile); }

// file_ is replaced only after the whole text has parsed, so a syntax error leaves the earlier
// layer as it was.
kv::Error KeyStore::ReadInConfig() {
  std::string path = configPath_;
  if (path.empty()) {
    auto found = findDefaultConfig();
    // No path given and no default file found: file_ is left alone and lookups fall through to the
    // lower layers.
    if (!found) return {};
    path = *found;
  }
  auto text = readFile(path);
  if (!text) return text.error().wrap("error reading config file");
  try {
    toml::table t = toml::parse(text.value(), path);
    file_ = tomlToJson(t);
  } catch (const toml::parse_error& e) {
    // The parser reports errors by exception; its position becomes path:line:column, so a fault in
    // the first line starts with kivet.conf:1:.
    const auto& at = e.source().begin;
    return kv::Errorf("error reading config file: toml: %s:%d:%d: %s", path, at.line, at.column,
                      std::string(e.description()));
  }
  return {};
}

// A bound flag is consulted twice: above the file if it was given, and below the built-in defaults
// for its own default. So --keepalive 20s beats keep_alive = '10s' in the file, but without the
// flag its default cannot hide the file's 10s or the built-in 3min.
std::optional<Json> KeyStore::Get(const std::string& rawKey) const {
  const std::string key = lower(rawKey);
  if (auto it = explicit_.find(key); it != explicit_.end()) return it->second;
  auto flag = flags_.find(key);
  if (flag != flags_.end() && flag->second->Changed()) return flag->second->Value();
  // Walks the file's tree one segment at a time: client.server finds client, then server inside
  // it. A missing segment makes v null and ends the walk.
  const Json* v = &file_;
  size_t start = 0;
  while (v) {
    size_t dot = key.find('.', start);
    v = JsonMember(*v, key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (v) return *v;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  // Values from environment variables also arrive here, as the value of a flag that was not given.
  // client.auth has no built-in default for this reason: one would be found first and hide the
  // variable.
  if (flag != flags_.end()) return flag->second->Value();
  return std::nullopt;
}

// A default takes effect only if its key is also in kKeys. Keys without an entry here, such as
// client.use_system_id, get the bound flag's default, or keep the record's initial value when no
// flags are bound.
void SetConfigDefaults(KeyStore& s) {
  s.SetDefault("client.server_switchback_interval", nanos(2min));
  s.SetDefault("client.updates_interval", nanos(4h));
  s.SetDefault("client.data_dir", DefaultDataDir());
  s.SetDefault("client.ip_refresh_min", 30);
  s.SetDefault("client.allow_root", false);
  s.SetDefault("connection.keep_alive", nanos(3min));
  s.SetDefault("connection.keep_alive_timeout", nanos(30s));
  s.SetDefault("connection.max_retry_count", -1);
  s.SetDefault("connection.max_retry_interval", nanos(0s));
  s.SetDefault("connection.watchdog_integration", false);
  s.SetDefault("logging.log_level", "info");
  s.SetDefault("remote-commands.enabled", true);
  s.SetDefault("remote-commands.send_back_limit", 4194304);
  // Four backslashes in the source are two in the pattern, which a regular expression reads as one
  // literal backslash.
  s.SetDefault("remote-commands.allow", Json::array({"^/usr/bin/.*", "^/usr/local/bin/.*", "^C:\\\\Windows\\\\System32\\\\.*"}));
  // Matches any one of the characters | < > ; , newline and &.
  s.SetDefault("remote-commands.deny", Json::array({"(\\||<|>|;|,|\\n|&)"}));
  s.SetDefault("remote-commands.order", Json::array({"allow", "deny"}));
  s.SetDefault("remote-scripts.enabled", false);
  s.SetDefault("monitoring.enabled", true);
  s.SetDefault("monitoring.interval", nanos(60s));
  s.SetDefault("monitoring.fs_type_include",
               Json::array({"ext3", "ext4", "xfs", "jfs", "ntfs", "btrfs", "hfs", "apfs", "exfat", "smbfs", "nfs"}));
  s.SetDefault("monitoring.fs_path_exclude_recurse", false);
  s.SetDefault("monitoring.fs_identify_mountpoints_by_device", true);
  s.SetDefault("monitoring.pm_enabled", true);
  s.SetDefault("monitoring.pm_kerneltasks_enabled", true);
  s.SetDefault("monitoring.pm_max_number_processes", 500);
  s.SetDefault("file-reception.protected", DefaultProtectedPatterns());
  s.SetDefault("file-reception.enabled", true);
}

// Stops at the first key that fails. Fields decoded before it are already written, so cfg must not
// be used after an error.
kv::Error DecodeConfigStore(KeyStore& store, Config& cfg) {
  if (auto err = store.ReadInConfig()) return err;
  // Freeze every key once, so later lookups no longer depend on the layers below.
  for (const auto& rule : kKeys) {
    if (auto v = store.Get(rule.key)) store.Set(rule.key, *v);
  }
  for (const auto& rule : kKeys) {
    auto v = store.Get(rule.key);
    // A key that no layer has leaves its field at the record's initial value.
    if (!v) continue;
    // The key is wrapped first and the general text second, so the message reads "error parsing
    // config file: client.server: ...".
    if (auto err = rule.decode(*v, cfg)) return err.wrap(rule.key).wrap("error parsing config file");
  }
  return {};
}

void ReadArgsFromCLI(const FlagSet& flags, Config& cfg) {
  const auto& args = flags.Args();
  // One argument replaces both fields: srv:8080 alone sets the server and empties the tunnels the
  // file listed. No arguments keep both.
  if (!args.empty()) {
    cfg.Client.Server = args.front();
    cfg.Client.Remotes = std::vector<std::string>(args.begin() + 1, args.end());
  }
  // These three have no entry in kKeys, so they come from flags alone and cannot be set in the
  // file.
  cfg.Tunnels.Scheme = flags.GetString("scheme");
  cfg.Tunnels.ReverseProxy = flags.GetBool("enable-reverse-proxy");
  cfg.Tunnels.HostHeader = flags.GetString("host-header");
}

// Stricter than the TOML decoding: a number among the tags or labels fails the whole file instead
// of becoming text. Members other than these two are ignored.
kv::Result<ClientAttributes> ReadAttributesFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  auto doc = ParseJSON(text.value());
  if (!doc) return doc.error();
  if (!doc->is_object()) return kv::Errorf("json: cannot unmarshal %s into the client attributes", doc->type_name());
  ClientAttributes attrs;
  // Null counts as absent, so the field stays unset.
  if (const Json* tags = JsonMember(*doc, "tags"); tags && !tags->is_null()) {
    if (!tags->is_array()) return kv::Errorf("json: cannot unmarshal %s into field tags", tags->type_name());
    std::vector<std::string> list;
    for (const auto& t : *tags) {
      if (!t.is_string()) return kv::Errorf("json: cannot unmarshal %s into a tag", t.type_name());
      list.push_back(t.get<std::string>());
    }
    // An empty array still assigns, giving a list that is set but empty.
    attrs.Tags = std::move(list);
  }
  if (const Json* labels = JsonMember(*doc, "labels"); labels && !labels->is_null()) {
    if (!labels->is_object()) return kv::Errorf("json: cannot unmarshal %s into field labels", labels->type_name());
    std::map<std::string, std::string> map;
    for (auto it = labels->begin(); it != labels->end(); ++it) {
      if (!it.value().is_string()) return kv::Errorf("json: cannot unmarshal %s into label %q", it.value().type_name(), it.key());
      map[it.key()] = it.value().get<std::string>();
    }
    attrs.Labels = std::move(map);
  }
  return attrs;
}

// Runs after the decoding because the path is itself a configuration key. The file replaces both
// fields and does not merge: one with only tags clears the configured labels.
void ReadAdditionalAttributes(Config& cfg) {
  const std::string& path = cfg.Client.AttributesFilePath;
  if (path.empty()) return;
  auto attrs = ReadAttributesFile(path);
  if (!attrs) {
    PlainLogf("error reading attributes_file: %v", attrs.error());
    PlainLogf("ignoring attributes_file");
    return;
  }
  // The line has to be built before the moves below take the values out of attrs.
  std::string line = kv::Sprintf("extending config by extra client attributes file {%s %s}\n", goList(attrs->Tags),
                                 goMap(attrs->Labels));
  std::fputs(line.c_str(), stdout);
  // Brings the line out now even when stdout is buffered into a pipe or file.
  std::fflush(stdout);
  cfg.Client.Tags = std::move(attrs->Tags);
  cfg.Client.Labels = std::move(attrs->Labels);
}

kv::Result<ClientConfigHolder> DecodeConfig(const std::string& configPath, const FlagSet* flags, bool bindFlags) {
  KeyStore store;
  SetConfigDefaults(store);
  store.SetConfigFile(configPath);
  ClientConfigHolder holder;
  // Refers to the record inside holder, so the steps below fill what is returned.
  Config& cfg = holder.config();
  const bool bound = bindFlags && flags;
  if (bound) {
    for (const auto& f : flags->Flags()) {
      if (!f.key.empty()) store.BindFlag(f.key, &f);
    }
  }
  if (auto err = DecodeConfigStore(store, cfg)) return err;
  // Aliases are decoded into InterpreterAliasesConfig; this separate optional gets an empty map if
  // it is still unset, so readers find a value.
  if (!cfg.InterpreterAliases) cfg.InterpreterAliases.emplace();
  // Has to follow the decoding, which would otherwise overwrite the server argument with the
  // file's server.
  if (bound) ReadArgsFromCLI(*flags, cfg);
  // Comes last, so the attributes file has the final say on tags and labels, even over --tag.
  ReadAdditionalAttributes(cfg);
  return holder;
}

}  // namespace kivet::cli
