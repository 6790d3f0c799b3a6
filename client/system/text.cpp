/*
 * Trims, splits and changes the case of text byte by byte, without a locale. TrimSpace and Fields
 * return views into the caller's characters, so that text must outlive their results; the case
 * functions return new strings.
 */
#include "client/system/text.h"

namespace kivet::system {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string mapCase(std::string_view s, char from, char to) {
  std::string out(s);
  for (auto& c : out) {
    // Only the 26 letters from `from` onwards move: with 'A' and 'a', 'C' becomes 'c', while
    // digits and non-ASCII bytes stay.
    if (c >= from && c < from + 26) c = static_cast<char>(c - from + to);
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    // j equals i only when trailing white space ran to the end, so no empty field is added.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string AsciiLower(std::string_view s) { return mapCase(s, 'A', 'a'); }
std::string AsciiUpper(std::string_view s) { return mapCase(s, 'a', 'A'); }

}  // namespace kivet::system
