#pragma once

#include <cstdio>
#include <string>

namespace kivet {
// Opens path for appending, creating it with mode 0644; on failure returns null and the
// system's message in err.
std::FILE* OpenAppend0644(const std::string& path, std::string& err);
}  // namespace kivet
