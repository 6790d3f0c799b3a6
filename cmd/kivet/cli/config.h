// Configuration sources: built-in defaults, the TOML file, the bound command-line flags with
// their defaults, positional arguments and the attributes file, layered into one record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kivet/cli/params_init.h"
#include "lib/base/error.h"
#include "share/clientconfig/config.h"
#include "share/json.h"

namespace kivet::cli {

// Lower-cased dotted keys ("client.server") answered from the first layer that has the key:
// explicit values, bound flags that were given, the file, built-in defaults, the defaults of
// bound flags.
class KeyStore {
 public:
  void Set(const std::string& key, Json value);
  void SetDefault(const std::string& key, Json value);
  void BindFlag(const std::string& key, const Flag* flag);
  // An exact path; empty looks for the default file in the working directory.
  void SetConfigFile(std::string path) { configPath_ = std::move(path); }
  // Reads the file as TOML whatever its name. A default file that does not exist is no error.
  kv::Error ReadInConfig();
  std::optional<Json> Get(const std::string& key) const;

 private:
  std::map<std::string, Json> explicit_;
  std::map<std::string, const Flag*> flags_;
  std::map<std::string, Json> defaults_;
  Json file_ = Json::object();
  std::string configPath_;
};

// The configuration file looked for when no path is given.
inline constexpr const char* kDefaultConfigFile = "kivet.conf";
// The file an empty --config reads in the working directory: the first of kivet.conf.toml, .json,
// .yaml, .yml, .ini and kivet.conf that exists, else kivet.conf.
std::string DefaultConfigFile();

// The built-in defaults of the record.
void SetConfigDefaults(KeyStore& store);

// Reads the file, freezes every known key and decodes the store into cfg.
kv::Error DecodeConfigStore(KeyStore& store, Config& cfg);

// The whole decoding. flags may be null when bindFlags is false; without bound flags the
// command line, its positional arguments and the environment variables are ignored.
kv::Result<ClientConfigHolder> DecodeConfig(const std::string& configPath, const FlagSet* flags, bool bindFlags);

// Positional arguments (server, then tunnels) and the three tunnel flags.
void ReadArgsFromCLI(const FlagSet& flags, Config& cfg);

// Tags and labels from client.attributes_file_path; failures are reported and ignored.
void ReadAdditionalAttributes(Config& cfg);

struct ClientAttributes {
  StringList Tags;
  StringMap Labels;
};
kv::Result<ClientAttributes> ReadAttributesFile(const std::string& path);

}  // namespace kivet::cli
