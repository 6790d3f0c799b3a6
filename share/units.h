#pragma once

#include <cstdint>
#include <string>

namespace kivet {
// Byte counts for log lines: 0B, 999B, 1.5KB, 23.5KB, 1MB (decimal units, three significant digits).
std::string HumanSize(uint64_t bytes);
}  // namespace kivet
