#include "client/system/script_file.h"

#include <filesystem>

#include "lib/base/format.h"
#include "lib/base/syserror.h"
#include "lib/base/u8path.h"
#include "share/logger/logger.h"

namespace kivet {

kv::Error ValidateScriptDir(const std::string& dir) {
  if (dir.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return kv::Error("script directory cannot be empty");
  }
  std::error_code ec;
  auto st = std::filesystem::status(kv::PathFromUTF8(dir), ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    return kv::Errorf("script directory %s does not exist", dir);
  }
  if (ec) return kv::PathError("stat", dir, ec);
  if (st.type() != std::filesystem::file_type::directory) {
    return kv::Errorf("script directory %s is not a valid directory", dir);
  }
  return {};
}

kv::Error ParseRemoteScripts(const Config& config, const std::string& scriptsDir) {
  if (!config.RemoteScripts.Enabled) return {};
  if (!config.RemoteCommands.Enabled) {
    return kv::Error("remote scripts execution requires remote commands to be enabled");
  }
  if (auto err = ValidateScriptDir(scriptsDir)) PlainLogf("ERROR: %v", err);
  return {};
}

}  // namespace kivet
