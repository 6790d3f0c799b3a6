// Ephemeral key agreement: X25519, ECDH over the NIST curves, finite-field DH group 14.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/random.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kv::crypto {

enum class AgreeAlg { kX25519, kP256, kP384, kP521, kDhGroup14 };

// One ephemeral key pair. publicKey(): X25519 raw 32 bytes; EC uncompressed point; DH the
// public value as unsigned big-endian bytes. derive() gives the shared secret as unsigned
// big-endian bytes (X25519: its raw 32 bytes) after checking the peer's value.
class KeyAgreement {
 public:
  static Result<std::unique_ptr<KeyAgreement>> Generate(AgreeAlg alg);
  ~KeyAgreement();
  KeyAgreement(const KeyAgreement&) = delete;
  KeyAgreement& operator=(const KeyAgreement&) = delete;

  const std::vector<uint8_t>& publicKey() const { return public_; }
  Result<SecretBytes> derive(std::span<const uint8_t> peer) const;

 private:
  KeyAgreement(AgreeAlg alg, EVP_PKEY* key) : alg_(alg), key_(key) {}
  AgreeAlg alg_;
  EVP_PKEY* key_;
  std::vector<uint8_t> public_;
};

}  // namespace kv::crypto
