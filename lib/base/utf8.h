// UTF-8 decoding by rune, with the rules of the strict decoders: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace kv {

constexpr char32_t kRuneError = 0xFFFD;

// The first rune of s and its length; an invalid sequence is U+FFFD of length 1, an empty s
// U+FFFD of length 0.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Whether all of s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace kv
