/*
 * Verifies signatures by turning raw key and signature parts into the forms OpenSSL expects. Each
 * public function checks its inputs, builds an EVP_PKEY, reshapes the signature where needed and
 * hands both to digestVerify. An empty Error means the signature matched; a malformed key and a
 * mismatch both come back as errors.
 */
#include "lib/crypto/verify.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>

#include <vector>

#include "lib/crypto/errors.h"
#include "lib/crypto/pkey.h"

namespace kv::crypto {

using namespace detail;

namespace {

// md is null for Ed25519, which hashes the message as part of its own scheme.
Error digestVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return opensslError("verify init");
  int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size());
  // EVP_DigestVerify returns 1 only for a match; 0 and negative results are both treated as
  // failure.
  if (rc != 1) return opensslError("signature verification failed");
  return {};
}

}  // namespace

Error verifyEd25519(std::span<const uint8_t> publicKey, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return Error("signature verification failed: bad ed25519 sizes");
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  if (!key) return opensslError("invalid ed25519 key");
  return digestVerify(key.get(), nullptr, msg, sig);
}

Error verifyEcdsa(AgreeAlg curve, std::span<const uint8_t> point, HashAlg hash, std::span<const uint8_t> msg,
                  std::span<const uint8_t> r, std::span<const uint8_t> s) {
  // AgreeAlg also has values that are not one of these curves; they leave group null and are
  // refused.
  const char* group = curve == AgreeAlg::kP256 ? "P-256" : curve == AgreeAlg::kP384 ? "P-384" : curve == AgreeAlg::kP521 ? "P-521" : nullptr;
  if (!group) return Error("ecdsa: unsupported curve");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  auto key = pkeyFromParams("EC", params);
  if (!key) return key.error();
  // r and s arrive as separate integers, while OpenSSL verifies a DER-encoded pair, so they are
  // joined and encoded below.
  BnPtr br = bnFromBytes(r), bs = bnFromBytes(s);
  ECDSA_SIG* es = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers only when it succeeds. On failure br and bs
  // still free them, and es is freed by hand.
  if (!br || !bs || !es || ECDSA_SIG_set0(es, br.get(), bs.get()) != 1) {
    ECDSA_SIG_free(es);
    return opensslError("ecdsa signature");
  }
  // es owns the numbers now; without the release they would be freed twice.
  br.release();
  bs.release();
  unsigned char* der = nullptr;
  // With der null, the encoder allocates the buffer itself, and it must be given back with
  // OPENSSL_free.
  int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (derLen <= 0) return opensslError("ecdsa signature");
  std::vector<uint8_t> derSig(der, der + derLen);
  OPENSSL_free(der);
  return digestVerify(key->get(), evpMd(hash), msg, derSig);
}

Error verifyRsa(std::span<const uint8_t> n, std::span<const uint8_t> e, HashAlg hash, std::span<const uint8_t> msg,
                std::span<const uint8_t> sig) {
  BnPtr bn = bnFromBytes(n), be = bnFromBytes(e);
  if (!bn || !be) return opensslError("rsa key");
  int bits = BN_num_bits(bn.get());
  // Checked before the key is built, so an oversized modulus costs no further work.
  if (bits < 1024 || bits > 16384) return Error("rsa key size out of range");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
    return opensslError("rsa key");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  if (!params) return opensslError("rsa key");
  auto key = pkeyFromParams("RSA", params.get());
  if (!key) return key.error();
  // Some signers drop leading zero bytes of the signature; restore the modulus width.
  size_t modLen = static_cast<size_t>(BN_num_bytes(bn.get()));
  // Also keeps the subtraction below from wrapping around.
  if (sig.size() > modLen) return Error("signature verification failed: rsa signature too long");
  // A 2048-bit modulus is 256 bytes wide, so a 255-byte signature gets one zero byte in front.
  // OpenSSL rejects an RSA signature whose length differs from the modulus.
  std::vector<uint8_t> padded(modLen - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  return digestVerify(key->get(), evpMd(hash), msg, padded);
}

}  // namespace kv::crypto
