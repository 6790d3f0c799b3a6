// Script files of remote jobs: the scripts directory and its start-up check.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// The directory must be named, exist and be a directory.
kv::Error ValidateScriptDir(const std::string& dir);

// Validation step for [remote-scripts]: scripts need remote commands. A scripts directory
// that fails ValidateScriptDir is only reported, since jobs recheck it.
kv::Error ParseRemoteScripts(const Config& config, const std::string& scriptsDir);

}  // namespace kivet
