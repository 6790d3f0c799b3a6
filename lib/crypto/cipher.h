// Symmetric ciphers for packet protection: AES-CTR, AES-GCM, ChaCha20, and the Poly1305 MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace kv::crypto {

enum class CipherAlg { kAes128Ctr, kAes192Ctr, kAes256Ctr, kAes128Gcm, kAes256Gcm, kChaCha20 };

size_t cipherKeySize(CipherAlg alg);
// CTR: 16 (initial counter block). GCM: 12. ChaCha20: 16 (32-bit LE counter, 96-bit nonce).
size_t cipherIvSize(CipherAlg alg);
constexpr size_t kGcmTagSize = 16;

// One keyed cipher context in one direction. Keeps the key schedule across setIv calls.
class Cipher {
 public:
  Cipher() = default;
  ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  Error init(CipherAlg alg, bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  // Restarts with a new IV (GCM nonce, ChaCha20 counter+nonce); the key stays.
  Error setIv(std::span<const uint8_t> iv);
  // Encrypts or decrypts n bytes; in and out may be the same buffer.
  Error update(const uint8_t* in, uint8_t* out, size_t n);
  // GCM only: additional authenticated data, given before update.
  Error aad(std::span<const uint8_t> data);
  // GCM only: ends the message and writes or checks the tag (a mismatch is an error).
  Error finishSeal(uint8_t* tag);
  Error finishOpen(const uint8_t* tag);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Poly1305 with a fresh one-time key per message.
class Poly1305 {
 public:
  static constexpr size_t kKeySize = 32, kTagSize = 16;
  Poly1305() = default;
  ~Poly1305();
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;

  Error compute(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* tag);

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
};

}  // namespace kv::crypto
