#pragma once

#include <string>

namespace kivet {
// The text of --help and of command-line errors, with this platform's defaults.
std::string UsageText();
}  // namespace kivet
