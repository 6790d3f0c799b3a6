/*
 * Decodes one rune at a time; ValidUTF8 walks the text by the returned lengths and stops at the
 * first error.
 */
#include "lib/base/utf8.h"

namespace kv {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {kRuneError, 0};
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || s.size() < n) return {kRuneError, 1};
  // Keeps the payload bits of the lead byte: E2 with n = 3 is masked by 0F to 2.
  char32_t r = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = r << 6 | (b(i) & 0x3F);
  }
  // Smallest value for each length, indexed by n: E0 80 AF decodes to 2F, below 800, and is
  // overlong.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [rune, n] = DecodeRune(s);
    // A literal U+FFFD is three bytes long.
    if (rune == kRuneError && n == 1) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace kv
