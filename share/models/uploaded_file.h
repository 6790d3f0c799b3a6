// Pushed files: the protected destination patterns.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// Validation step for [file-reception]: every protected pattern must be a well-formed glob.
kv::Error ParseAndValidateFilePushConfig(const FileReceptionConfig& config);

}  // namespace kivet
