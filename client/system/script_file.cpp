/*
 * Checks the scripts directory, writes a job's script into it under a fresh name and deletes it
 * again. CreateScriptFile runs the directory check, the naming, the optional conversion and the
 * write in that order, and the first failure ends it, so a script that cannot be converted leaves
 * no file behind. The extension follows the interpreter, seen through its aliases. In the
 * configuration check a bad directory is logged, not returned.
 */
#include "client/system/script_file.h"

#include <filesystem>

#include "client/system/interpreter.h"
#include "client/system/script_file_platform.h"
#include "lib/base/format.h"
#include "lib/base/syserror.h"
#include "lib/base/u8path.h"
#include "share/logger/logger.h"
#include "share/random/random.h"

namespace kivet {

kv::Error ValidateScriptDir(const std::string& dir) {
  // npos for an empty name as well as for one of blanks only.
  if (dir.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    return kv::Error("script directory cannot be empty");
  }
  std::error_code ec;
  auto st = std::filesystem::status(kv::PathFromUTF8(dir), ec);
  // Comes before the test of ec, because status can set ec for a missing path too and the message
  // would then be the general one.
  if (st.type() == std::filesystem::file_type::not_found) {
    return kv::Errorf("script directory %s does not exist", dir);
  }
  if (ec) return kv::PathError("stat", dir, ec);
  if (st.type() != std::filesystem::file_type::directory) {
    return kv::Errorf("script directory %s is not a valid directory", dir);
  }
  return {};
}

std::string getExtension(const std::string& interpreter, const std::map<std::string, std::string>* aliases) {
  if (interpreter == "zumbrix") return ".yml";
  // An alias ps for C:\Tools\powershell.exe gives .ps1 as well, because Matches also looks at the
  // resolved program.
  if (system::Interpreter{interpreter, aliases}.Matches("powershell", false)) return ".ps1";
  return ".bat";
}

kv::Result<std::string> createScriptFileName(const std::string& interpreter,
                                             const std::map<std::string, std::string>* aliases) {
  auto id = NewUUID();
  if (!id) return id.error();
  return *id + getExtension(interpreter, aliases);
}

kv::Result<std::string> CreateScriptFile(const std::string& dir, const std::string& content,
                                         const std::string& interpreter,
                                         const std::map<std::string, std::string>* aliases,
                                         const std::shared_ptr<const TextEncoding>& inputEncoder) {
  if (auto err = ValidateScriptDir(dir)) return err;
  auto name = createScriptFileName(interpreter, aliases);
  if (!name) return name.error();
  std::string path = kv::PathToUTF8((kv::PathFromUTF8(dir) / kv::PathFromUTF8(*name)).lexically_normal());
  std::string converted;
  std::string_view bytes = content;
  if (inputEncoder) {
    auto r = inputEncoder->FromUTF8(content);
    if (!r) return r.error();
    converted = std::move(*r);
    // bytes only refers to the text, so converted has to live until the write is done.
    bytes = converted;
  }
  if (auto err = writeScriptBytes(path, bytes)) return err;
  return path;
}

void rmScript(const std::string& path, const Logger& logger) {
  if (auto err = removeScriptFile(path)) {
    logger.Errorf("failed to delete script %s: %v", path, err);
    return;
  }
  logger.Debugf("deleted script %s after execution", path);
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
