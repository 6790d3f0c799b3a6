// Script files of remote jobs: the scripts directory and its start-up check.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "client/system/encoding_index.h"
#include "lib/base/error.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"

namespace kivet {

// The directory must be named, exist and be a directory.
kv::Error ValidateScriptDir(const std::string& dir);

// Writes content (converted with inputEncoder when given) to a new file "<uuid v4><ext>" in dir
// with mode 0540 (read-only on Windows) and returns its path.
kv::Result<std::string> CreateScriptFile(const std::string& dir, const std::string& content,
                                         const std::string& interpreter,
                                         const std::map<std::string, std::string>* aliases,
                                         const std::shared_ptr<const TextEncoding>& inputEncoder);
// ".yml" for exactly "zumbrix", ".ps1" for PowerShell, else ".bat".
std::string getExtension(const std::string& interpreter, const std::map<std::string, std::string>* aliases);
kv::Result<std::string> createScriptFileName(const std::string& interpreter,
                                             const std::map<std::string, std::string>* aliases);
// Removes the file, read-only or not; logs "deleted script %s after execution" (debug) or
// "failed to delete script %s: %v" (error).
void rmScript(const std::string& path, const Logger& logger);

// Validation step for [remote-scripts]: scripts need remote commands. A scripts directory
// that fails ValidateScriptDir is only reported, since jobs recheck it.
kv::Error ParseRemoteScripts(const Config& config, const std::string& scriptsDir);

}  // namespace kivet
