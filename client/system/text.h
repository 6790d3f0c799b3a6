// Small text helpers shared by the host-fact parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivet::system {

// Text with surrounding ASCII white space removed.
std::string_view TrimSpace(std::string_view s);
// The white-space separated fields of s.
std::vector<std::string_view> Fields(std::string_view s);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Calls fn for every line of text, without its "\n" or "\r\n".
template <class F>
void ForEachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace kivet::system
