// Hex helpers for the crypto tests' known-answer vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::crypto::testing {

// Reads two digits at a time, so "0aff" gives 0x0a and 0xff; an odd last digit is dropped.
inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // The high four bits come first: 0x4f prints as "4f".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }
// Copies the characters without a terminating zero, so the size equals the text length.
inline std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace kv::crypto::testing
