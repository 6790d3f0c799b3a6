// Paths from and to the agent's UTF-8 texts; a narrow std::filesystem::path would use the
// Windows ANSI code page instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kv {

inline std::filesystem::path PathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string PathToUTF8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace kv
