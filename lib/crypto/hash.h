// Message digests (MD5, SHA-1, SHA-2) and HMAC over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/base/error.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace kv::crypto {

enum class HashAlg { kMd5, kSha1, kSha256, kSha384, kSha512 };

size_t hashSize(HashAlg alg);

// An incremental digest. Not copyable; reusable after finish() through reset().
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  Error reset();
  Error update(std::span<const uint8_t> data);
  // Writes hashSize() bytes.
  Error finish(uint8_t* out);
  Result<std::vector<uint8_t>> finish();
  size_t size() const { return size_; }

 private:
  HashAlg alg_;
  size_t size_;
  EVP_MD_CTX* ctx_ = nullptr;
  Error initErr_;
};

Result<std::vector<uint8_t>> digest(HashAlg alg, std::span<const uint8_t> data);

// HMAC with a fixed key; reset() starts the next message with the same key.
class Hmac {
 public:
  Hmac() = default;
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  Error init(HashAlg alg, std::span<const uint8_t> key);
  Error reset();
  Error update(std::span<const uint8_t> data);
  // Writes size() bytes.
  Error finish(uint8_t* out);
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace kv::crypto
