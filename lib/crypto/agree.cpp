/*
 * Makes an ephemeral key pair and derives a shared secret from the peer's public value through
 * OpenSSL's EVP calls. Generate creates the key and stores its public value in the encoding that
 * publicKey hands out. derive rebuilds the peer's bytes as a key of the same group, has OpenSSL
 * validate it and then computes the secret. X25519 goes through the raw key calls, while EC and DH
 * keys are described by a parameter list with a group name.
 */
#include "lib/crypto/agree.h"

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "lib/crypto/errors.h"
#include "lib/crypto/pkey.h"

namespace kv::crypto {
namespace detail {

// Builds a public key of the named type from a parameter list. OpenSSL allocates the key and the
// returned pointer takes it over.
Result<PkeyPtr> pkeyFromParams(const char* keyType, const OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, keyType, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return opensslError("public key context");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1)
    return opensslError("invalid public key");
  return PkeyPtr(key);
}

}  // namespace detail

using namespace detail;

namespace {

// Group names as OpenSSL spells them. Both callers branch off X25519 before they need one.
const char* groupName(AgreeAlg alg) {
  switch (alg) {
    case AgreeAlg::kP256: return "P-256";
    case AgreeAlg::kP384: return "P-384";
    case AgreeAlg::kP521: return "P-521";
    case AgreeAlg::kDhGroup14: return "modp_2048";
    case AgreeAlg::kX25519: return "";
  }
  return "";
}

// Reads a number from the key as big-endian bytes. The length is the shortest that holds it, so a
// DH public value with a zero top byte comes out shorter than 256 bytes.
Result<std::vector<uint8_t>> bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return opensslError("key parameter");
  BnPtr owned(bn);
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// The peer's public value as a key of the same group as ours.
Result<PkeyPtr> peerKey(AgreeAlg alg, std::span<const uint8_t> peer) {
  if (alg == AgreeAlg::kX25519) {
    if (peer.size() != 32) return Error("invalid x25519 public key size");
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    if (!k) return opensslError("invalid x25519 public key");
    return PkeyPtr(k);
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Declared out here because the builder keeps a pointer to the number, not a copy, until
  // OSSL_PARAM_BLD_to_param has run. The same holds for the peer bytes pushed for EC.
  BnPtr pub;
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName(alg), 0) != 1)
    return opensslError("key parameters");
  const char* type = "EC";
  // DH takes its public value as a number, EC as the encoded point.
  if (alg == AgreeAlg::kDhGroup14) {
    type = "DH";
    pub = bnFromBytes(peer);
    if (!pub || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get()) != 1)
      return opensslError("key parameters");
  } else if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer.data(), peer.size()) != 1) {
    return opensslError("key parameters");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  if (!params) return opensslError("key parameters");
  return pkeyFromParams(type, params.get());
}

}  // namespace

Result<std::unique_ptr<KeyAgreement>> KeyAgreement::Generate(AgreeAlg alg) {
  EVP_PKEY* key = nullptr;
  if (alg == AgreeAlg::kX25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg == AgreeAlg::kDhGroup14 ? "DH" : "EC", nullptr));
    // The group has to be set between keygen_init and generate, which makes the key in that group.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(groupName(alg)), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &key) != 1)
      key = nullptr;
  }
  if (!key) return opensslError("key generation");
  // From here the object owns the key, so the error returns below free it through the destructor.
  std::unique_ptr<KeyAgreement> ka(new KeyAgreement(alg, key));
  if (alg == AgreeAlg::kX25519) {
    ka->public_.resize(32);
    // Holds the buffer size going in and the length written coming out.
    size_t n = 32;
    if (EVP_PKEY_get_raw_public_key(key, ka->public_.data(), &n) != 1 || n != 32) return opensslError("x25519 public key");
  } else if (alg == AgreeAlg::kDhGroup14) {
    auto pub = bnParam(key, OSSL_PKEY_PARAM_PUB_KEY);
    if (!pub) return pub.error();
    ka->public_ = std::move(pub).value();
  } else {
    // OpenSSL allocates the encoded point, so it is copied and then released with OPENSSL_free.
    // For P-256 it is 65 bytes: 04 and two coordinates of 32 bytes.
    uint8_t* p = nullptr;
    size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
    if (n == 0) return opensslError("ec public key");
    ka->public_.assign(p, p + n);
    OPENSSL_free(p);
  }
  return ka;
}

KeyAgreement::~KeyAgreement() { EVP_PKEY_free(key_); }

Result<SecretBytes> KeyAgreement::derive(std::span<const uint8_t> peer) const {
  auto pk = peerKey(alg_, peer);
  if (!pk) return pk.error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_, nullptr));
  // validate_peer=1: point on the curve, 1 < f < p-1 for DH.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), pk->get(), 1) != 1)
    return opensslError("key agreement: invalid peer key");
  // The first call, without a buffer, asks for the largest size; the second writes the secret and
  // sets n to its real length. DH drops leading zero bytes by default, so the secret can be
  // shorter than the buffer and is cut to n.
  size_t n = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) return opensslError("key agreement");
  SecretBytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return opensslError("key agreement");
  out.resize(n);
  return out;
}

}  // namespace kv::crypto
