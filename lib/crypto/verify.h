// Signature verification for host keys: Ed25519, ECDSA over the NIST curves, RSA PKCS#1 v1.5.
#pragma once

#include <cstdint>
#include <span>

#include "lib/base/error.h"
#include "lib/crypto/agree.h"
#include "lib/crypto/hash.h"

namespace kv::crypto {

Error verifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg, std::span<const uint8_t> sig);
// point: uncompressed curve point; r, s: unsigned big-endian integers. curve is kP256/384/521.
Error verifyEcdsa(AgreeAlg curve, std::span<const uint8_t> point, HashAlg hash, std::span<const uint8_t> msg,
                  std::span<const uint8_t> r, std::span<const uint8_t> s);
// n, e: unsigned big-endian. Moduli below 1024 bits or above 16384 bits are refused.
Error verifyRsa(std::span<const uint8_t> n, std::span<const uint8_t> e, HashAlg hash, std::span<const uint8_t> msg,
                std::span<const uint8_t> sig);

}  // namespace kv::crypto
