// Whole-file writes with a given permission mode.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

// Creates or truncates path and writes data. The mode (POSIX permission bits) applies from
// creation on and is also set on an existing file, so a secret never sits in a file with
// wider access. Platforms without permission bits ignore it. Errors carry the system text.
kv::Error WriteFileMode(const std::string& path, std::string_view data, unsigned mode);

}  // namespace kivet
