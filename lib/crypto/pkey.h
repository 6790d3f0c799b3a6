// Internal helpers shared by the key-agreement and signature wrappers.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/crypto/hash.h"

namespace kv::crypto::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

inline BnPtr bnFromBytes(std::span<const uint8_t> b) {
  return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The digest of a hash algorithm.
const EVP_MD* evpMd(HashAlg alg);

// Builds a public key of type keyType ("EC", "RSA", "DH") from parameters.
Result<PkeyPtr> pkeyFromParams(const char* keyType, const OSSL_PARAM* params);

}  // namespace kv::crypto::detail
