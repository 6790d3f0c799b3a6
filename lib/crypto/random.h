// Random bytes, wiping of secrets, constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

namespace kv::crypto {

// Fills out from the operating system's generator (through OpenSSL's DRBG).
Error randomBytes(std::span<uint8_t> out);
// Overwrites memory so that the compiler cannot drop the stores.
void wipe(void* p, size_t n);
// Equality without an early exit; sizes are public.
bool equalConstTime(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A byte vector that wipes itself when it dies or shrinks; for keys and shared secrets.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : v_(n) {}
  explicit SecretBytes(std::span<const uint8_t> s) : v_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) {}
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      clear();
      v_ = o.v_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      clear();
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() {
    if (!v_.empty()) wipe(v_.data(), v_.size());
    v_.clear();
  }
  void resize(size_t n) {
    if (n < v_.size()) wipe(v_.data() + n, v_.size() - n);
    // A growing resize may reallocate; wipe the old storage first.
    if (n > v_.capacity()) {
      std::vector<uint8_t> grown(n);
      std::copy(v_.begin(), v_.end(), grown.begin());
      clear();
      v_ = std::move(grown);
      return;
    }
    v_.resize(n);
  }
  uint8_t* data() { return v_.data(); }
  const uint8_t* data() const { return v_.data(); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  std::span<const uint8_t> span() const { return v_; }
  std::span<uint8_t> span() { return v_; }
  uint8_t& operator[](size_t i) { return v_[i]; }
  uint8_t operator[](size_t i) const { return v_[i]; }

 private:
  std::vector<uint8_t> v_;
};

}  // namespace kv::crypto
