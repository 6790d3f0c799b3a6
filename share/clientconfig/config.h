// The configuration record: one section record per topic. Decoding fills it (cmd/kivet/cli),
// validation normalises it and fills the derived fields (client/config); afterwards it is
// read-only. Client.Tags and Client.Labels are the start values only: the Client owns the
// current ones, which the metadata update replaces.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/net/url.h"
#include "share/logger/logger.h"
#include "share/models/network_card.h"
#include "share/models/remote.h"

namespace re2 {
class RE2;
}

namespace kivet {

// Lists and maps that were never set are null in JSON; set ones are arrays and objects.
using StringList = std::optional<std::vector<std::string>>;
using StringMap = std::optional<std::map<std::string, std::string>>;

// The items of a list that may be unset.
inline const std::vector<std::string>& Items(const StringList& l) {
  static const std::vector<std::string> empty;
  return l ? *l : empty;
}

struct ClientConfig {
  std::string AttributesFilePath;          // not sent
  std::string Server;                      // "server"
  StringList FallbackServers;              // "fallback_servers"
  kv::Duration ServerSwitchbackInterval{}; // "server_switchback_interval"
  std::string Fingerprint;                 // "fingerprint"
  std::string Auth;                        // "auth"
  std::string Proxy;                       // "proxy"
  std::string ID;                          // "id"
  bool UseSystemID = false;                // "use_system_id"
  std::string Name;                        // "name"
  bool UseHostname = false;                // "use_hostname"
  StringList Tags;                         // "tags"
  StringMap Labels;                        // "labels"
  StringList Remotes;                      // "remotes"
  StringList TunnelAllowed;                // "tunnel_allowed"
  bool AllowRoot = false;                  // "allow_root"
  kv::Duration UpdatesInterval{};          // "updates_interval"
  std::string DataDir;                     // "data_dir"
  std::string BindInterface;               // "bind_interface"
  std::string IPAPIURL;                    // "ip_api_url"
  int64_t IPRefreshMin = 0;                // "ip_refresh_min", minutes
  // Derived by validation.
  std::optional<kv::URL> ProxyURL;         // "proxy_url"
  std::optional<std::vector<Remote>> Tunnels;  // "tunnels"
  std::string AuthUser;                    // "auth_user"
  std::string AuthPass;                    // "auth_pass"
};

struct ConnectionConfig {
  kv::Duration KeepAlive{};                // "keep_alive"
  kv::Duration KeepAliveTimeout{};         // "keep_alive_timeout"
  int64_t MaxRetryCount = 0;               // "max_retry_count"
  kv::Duration MaxRetryInterval{};         // "max_retry_interval"
  StringList HeadersRaw;                   // "headers"
  std::string Hostname;                    // "hostname"
  bool WatchdogIntegration = false;        // "watchdog_integration"
  // Derived: canonical header name to values.
  std::optional<std::map<std::string, std::vector<std::string>>> HTTPHeaders;  // "http_headers"
};

struct LogConfig {
  LogOutput Output;                        // "log_file": {"File": {} once started, else null}
  LogLevel Level = LogLevel::kInfo;        // "log_level": the level's number
};

struct CommandsConfig {
  bool Enabled = false;                    // "enabled"
  int64_t SendBackLimit = 0;               // "send_back_limit"
  StringList Allow;                        // "allow"
  StringList Deny;                         // "deny"
  StringList Order;                        // "order"
  // Derived: compiled Allow and Deny, one to one.
  std::vector<std::shared_ptr<const re2::RE2>> AllowRegexp;  // "allow_regexp": [{}...]
  std::vector<std::shared_ptr<const re2::RE2>> DenyRegexp;   // "deny_regexp"
};

struct ScriptsConfig {
  bool Enabled = false;                    // "enabled"
};

struct MonitoringConfig {
  bool Enabled = false;                        // "enabled"
  kv::Duration Interval{};                     // "interval"
  StringList FSTypeInclude;                    // "fs_type_include"
  StringList FSPathExclude;                    // "fs_path_exclude"
  bool FSPathExcludeRecurse = false;           // "fs_path_exclude_recurse"
  bool FSIdentifyMountpointsByDevice = false;  // "fs_identify_mountpoints_by_device"
  bool PMEnabled = false;                      // "pm_enabled"
  bool PMKerneltasksEnabled = false;           // "pm_kerneltasks_enabled"
  uint64_t PMMaxNumberProcesses = 0;           // "pm_max_number_processes"
  StringList NetLan;                           // "net_lan"
  StringList NetWan;                           // "net_wan"
  // Derived.
  std::optional<NetworkCard> LanCard;          // "lan_card"
  std::optional<NetworkCard> WanCard;          // "wan_card"
};

// Command line only; not sent.
struct TunnelsConfig {
  std::string Scheme;
  bool ReverseProxy = false;
  std::string HostHeader;
};

struct InterpreterAliasEncoding {
  std::string InputEncoding;   // "input_encoding"
  std::string OutputEncoding;  // "output_encoding"
};

struct FileReceptionConfig {
  StringList Protected;        // "protected"
  bool Enabled = false;        // "enabled"
};

// A value of [interpreter-aliases]: a path, or a list of one to three texts
// (path, input encoding, output encoding). Anything else is kept to be rejected by validation.
struct InterpreterAliasValue {
  bool isList = false;
  std::string text;               // the path; when !valid, the value's text form for messages
  std::vector<std::string> list;  // every item, non-text items in their text form
  bool valid = true;          // false when the file held another kind of value
  std::string typeName;       // for messages about invalid values
  int nonTextItem = -1;       // in a list: index of the first item that is not a text
};

struct Config {
  ClientConfig Client;                                      // "client"
  ConnectionConfig Connection;                              // "connection"
  LogConfig Logging;                                        // "logging"
  CommandsConfig RemoteCommands;                            // "remote_commands"
  ScriptsConfig RemoteScripts;                              // "remote_scripts"
  MonitoringConfig Monitoring;                              // "monitoring"
  TunnelsConfig Tunnels;                                    // not sent
  std::map<std::string, InterpreterAliasValue> InterpreterAliasesConfig;  // not sent
  FileReceptionConfig FileReception;                        // "file_reception"
  // Derived.
  std::optional<std::map<std::string, std::string>> InterpreterAliases;   // "interpreter_aliases"
  std::optional<std::map<std::string, InterpreterAliasEncoding>> InterpreterAliasesEncodings;  // "interpreter_aliases_encodings"
};

// The one holder of the process's record.
class ClientConfigHolder {
 public:
  ClientConfigHolder() : config_(std::make_shared<Config>()) {}
  Config& config() { return *config_; }
  const Config& config() const { return *config_; }
  Config* operator->() { return config_.get(); }
  const Config* operator->() const { return config_.get(); }

  // Validation and normalisation in their fixed order; the first failure is returned.
  kv::Error ParseAndValidate(bool skipScriptChecks);

  std::string GetUploadDir() const;
  const std::vector<std::string>& GetProtectedUploadDirs() const;
  bool IsFileReceptionEnabled() const;
  std::string GetScriptsDir() const;

 private:
  std::shared_ptr<Config> config_;
};

// Creates the data directory and its scripts folder.
kv::Error PrepareDirs(ClientConfigHolder& holder);

// "<id>:<password>" split at the first colon; no colon gives two empty texts.
std::pair<std::string, std::string> ParseAuth(const std::string& auth);

// Built-in defaults of this platform.
std::string DefaultDataDir();
std::vector<std::string> DefaultProtectedPatterns();

}  // namespace kivet
