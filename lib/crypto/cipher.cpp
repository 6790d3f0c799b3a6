/*
 * Wraps OpenSSL cipher and MAC contexts for packet protection. init fixes the algorithm,
 * direction, key and first IV, and setIv restarts the cipher for another message under the same
 * key. A GCM message then runs through aad, update and finishSeal or finishOpen, in that order;
 * CTR and ChaCha20 need just update. Poly1305 stands apart, creating its context on the first
 * compute and reusing it.
 */
#include "lib/crypto/cipher.h"

#include <openssl/evp.h>

#include <climits>

#include "lib/crypto/errors.h"

namespace kv::crypto {
namespace {

const EVP_CIPHER* evpCipher(CipherAlg alg) {
  switch (alg) {
    case CipherAlg::kAes128Ctr: return EVP_aes_128_ctr();
    case CipherAlg::kAes192Ctr: return EVP_aes_192_ctr();
    case CipherAlg::kAes256Ctr: return EVP_aes_256_ctr();
    case CipherAlg::kAes128Gcm: return EVP_aes_128_gcm();
    case CipherAlg::kAes256Gcm: return EVP_aes_256_gcm();
    case CipherAlg::kChaCha20: return EVP_chacha20();
  }
  return nullptr;
}

}  // namespace

size_t cipherKeySize(CipherAlg alg) {
  switch (alg) {
    case CipherAlg::kAes128Ctr:
    case CipherAlg::kAes128Gcm: return 16;
    case CipherAlg::kAes192Ctr: return 24;
    case CipherAlg::kAes256Ctr:
    case CipherAlg::kAes256Gcm:
    case CipherAlg::kChaCha20: return 32;
  }
  return 0;
}

size_t cipherIvSize(CipherAlg alg) {
  switch (alg) {
    case CipherAlg::kAes128Gcm:
    case CipherAlg::kAes256Gcm: return 12;
    default: return 16;
  }
}

Cipher::~Cipher() { EVP_CIPHER_CTX_free(ctx_); }

Error Cipher::init(CipherAlg alg, bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // OpenSSL gets bare pointers and reads as many bytes as the cipher needs, so wrong lengths have
  // to be caught here.
  if (key.size() != cipherKeySize(alg) || iv.size() != cipherIvSize(alg)) return Error("cipher: bad key or iv size");
  // Allows a second init on the same object; freeing null does nothing.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return opensslError("cipher context");
  const EVP_CIPHER* c = evpCipher(alg);
  // Sets the cipher and direction without key or IV, because the GCM IV length has to be in place
  // before the IV is given.
  if (EVP_CipherInit_ex(ctx_, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return opensslError("cipher init");
  if (alg == CipherAlg::kAes128Gcm || alg == CipherAlg::kAes256Gcm) {
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
      return opensslError("cipher iv length");
  }
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return opensslError("cipher key");
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
  return {};
}

Error Cipher::setIv(std::span<const uint8_t> iv) {
  // Null cipher and key keep those from init, and -1 keeps the direction. The IV must have the
  // cipherIvSize length of that algorithm, as just its pointer is passed on.
  if (!ctx_ || EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data(), -1) != 1) return opensslError("cipher iv");
  return {};
}

Error Cipher::update(const uint8_t* in, uint8_t* out, size_t n) {
  if (!ctx_) return Error("cipher: not initialised");
  while (n > 0) {
    // EVP_CipherUpdate counts in int, so long input goes in pieces. The context carries its state
    // from one to the next, and the output is the same as from a single call.
    int chunk = n > (INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(n);
    int outl = 0;
    if (EVP_CipherUpdate(ctx_, out, &outl, in, chunk) != 1 || outl != chunk) return opensslError("cipher update");
    in += chunk;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

Error Cipher::aad(std::span<const uint8_t> data) {
  int outl = 0;
  // A null output pointer tells OpenSSL that the input is associated data, which is authenticated
  // but not encrypted.
  if (!ctx_ || EVP_CipherUpdate(ctx_, nullptr, &outl, data.data(), static_cast<int>(data.size())) != 1)
    return opensslError("cipher aad");
  return {};
}

Error Cipher::finishSeal(uint8_t* tag) {
  int outl = 0;
  uint8_t dummy[16];
  if (!ctx_ || EVP_CipherFinal_ex(ctx_, dummy, &outl) != 1) return opensslError("cipher final");
  // The tag exists once the final step has run, so it is fetched after it.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag) != 1) return opensslError("cipher tag");
  return {};
}

Error Cipher::finishOpen(const uint8_t* tag) {
  // The expected tag has to be set first, since the final step does the comparison. update has
  // already written the plaintext by then, so callers must not use it until this succeeds.
  if (!ctx_ || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<uint8_t*>(tag)) != 1)
    return opensslError("cipher tag");
  int outl = 0;
  uint8_t dummy[16];
  if (EVP_CipherFinal_ex(ctx_, dummy, &outl) != 1) {
    return opensslError("message authentication failed");
  }
  return {};
}

Poly1305::~Poly1305() { EVP_MAC_CTX_free(ctx_); }

Error Poly1305::compute(std::span<const uint8_t> key, std::span<const uint8_t> data, uint8_t* tag) {
  if (key.size() != kKeySize) return Error("poly1305: bad key size");
  if (!ctx_) {
    // The context holds its own reference to the algorithm, so mac can be released right after.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    if (!mac) return opensslError("poly1305 fetch");
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx_) return opensslError("poly1305 context");
  }
  size_t outl = 0;
  // Passing the key to init starts a new MAC on the reused context. tag must have room for
  // kTagSize bytes.
  if (EVP_MAC_init(ctx_, key.data(), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx_, data.data(), data.size()) != 1 || EVP_MAC_final(ctx_, tag, &outl, kTagSize) != 1)
    return opensslError("poly1305");
  return {};
}

}  // namespace kv::crypto
