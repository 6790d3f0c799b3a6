// Bounds-checked reading and writing of the SSH data types (RFC 4251 §5). Every Reader call
// returns a Result and consumes nothing when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace kv::ssh::wire {

using View = std::span<const uint8_t>;

// A non-owning cursor over bytes that must outlive it.
class Reader {
 public:
  explicit Reader(View data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }

  Result<uint8_t> u8();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<bool> boolean();
  // A length-prefixed byte string, viewed in place.
  Result<View> string();
  // A string without NUL bytes, copied; at most maxLen bytes.
  Result<std::string> text(size_t maxLen = 64 * 1024);
  // A comma-separated name-list of non-empty names.
  Result<std::vector<std::string>> nameList();
  // An mpint that must not be negative; the magnitude without leading zero bytes.
  Result<View> mpint();
  // Exactly n raw bytes.
  Result<View> bytes(size_t n);
  // Everything left.
  View rest();
  Error expectEnd() const;

 private:
  View data_;
  size_t pos_ = 0;
};

// Appends big-endian fields to a vector owned by the caller.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  Writer& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& boolean(bool v) { return u8(v ? 1 : 0); }
  Writer& string(View v);
  Writer& string(std::string_view v) { return string(View(reinterpret_cast<const uint8_t*>(v.data()), v.size())); }
  // An unsigned magnitude as mpint: leading zeros dropped, a zero byte added when the top bit is set.
  Writer& mpint(View magnitude);
  Writer& nameList(const std::vector<std::string>& names);
  Writer& raw(View v);

 private:
  std::vector<uint8_t>& out_;
};

inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline std::string_view asText(View v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }
inline View asView(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace kv::ssh::wire
