/*
 * Implements incremental digests and HMAC on OpenSSL's EVP interface. Hasher owns a digest context
 * that its constructor makes ready, while Hmac has no context until init has run. Both then take
 * update calls followed by finish, and need reset before the next message. OpenSSL failures come
 * back as Error values built by opensslError.
 */
#include "lib/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "lib/crypto/errors.h"
#include "lib/crypto/pkey.h"

namespace kv::crypto {

namespace detail {

const EVP_MD* evpMd(HashAlg alg) {
  switch (alg) {
    case HashAlg::kMd5: return EVP_md5();
    case HashAlg::kSha1: return EVP_sha1();
    case HashAlg::kSha256: return EVP_sha256();
    case HashAlg::kSha384: return EVP_sha384();
    case HashAlg::kSha512: return EVP_sha512();
  }
  return nullptr;
}

}  // namespace detail

using detail::evpMd;

namespace {

// These names go to OpenSSL's HMAC as a text parameter, which is why evpMd's pointers do not serve
// there.
const char* mdName(HashAlg alg) {
  switch (alg) {
    case HashAlg::kMd5: return "MD5";
    case HashAlg::kSha1: return "SHA1";
    case HashAlg::kSha256: return "SHA256";
    case HashAlg::kSha384: return "SHA384";
    case HashAlg::kSha512: return "SHA512";
  }
  return "";
}

}  // namespace

size_t hashSize(HashAlg alg) {
  switch (alg) {
    case HashAlg::kMd5: return 16;
    case HashAlg::kSha1: return 20;
    case HashAlg::kSha256: return 32;
    case HashAlg::kSha384: return 48;
    case HashAlg::kSha512: return 64;
  }
  return 0;
}

Hasher::Hasher(HashAlg alg) : alg_(alg), size_(hashSize(alg)), ctx_(EVP_MD_CTX_new()) {
  // A constructor cannot return an Error, so a failed setup is kept in initErr_, and update and
  // finish hand it back.
  initErr_ = ctx_ ? reset() : opensslError("digest context");
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

Error Hasher::reset() {
  if (!ctx_) return opensslError("digest context");
  if (EVP_DigestInit_ex(ctx_, evpMd(alg_), nullptr) != 1) return opensslError("digest init");
  return {};
}

Error Hasher::update(std::span<const uint8_t> data) {
  if (initErr_) return initErr_;
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return opensslError("digest update");
  return {};
}

Error Hasher::finish(uint8_t* out) {
  if (initErr_) return initErr_;
  unsigned int n = 0;
  // After the final call the context takes no more data until reset initialises it again.
  if (EVP_DigestFinal_ex(ctx_, out, &n) != 1) return opensslError("digest final");
  return {};
}

Result<std::vector<uint8_t>> Hasher::finish() {
  // The raw-pointer overload does not check the space it is given, so the vector gets its full
  // size first.
  std::vector<uint8_t> out(size_);
  if (auto err = finish(out.data())) return err;
  return out;
}

Result<std::vector<uint8_t>> digest(HashAlg alg, std::span<const uint8_t> data) {
  Hasher h(alg);
  // A failed Hasher setup also surfaces here, through update.
  if (auto err = h.update(data)) return err;
  return h.finish();
}

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

Error Hmac::init(HashAlg alg, std::span<const uint8_t> key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return opensslError("hmac fetch");
  // A repeated init drops the previous context; on the first call the pointer is null, which the
  // free function accepts.
  EVP_MAC_CTX_free(ctx_);
  ctx_ = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so the fetched one can be released at
  // once, even when creating the context failed.
  EVP_MAC_free(mac);
  if (!ctx_) return opensslError("hmac context");
  // The length 0 tells OpenSSL to measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(alg)), 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx_, key.data(), key.size(), params) != 1) return opensslError("hmac init");
  size_ = hashSize(alg);
  return {};
}

Error Hmac::reset() {
  // A null key keeps the key given to init.
  if (!ctx_ || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return opensslError("hmac reset");
  return {};
}

Error Hmac::update(std::span<const uint8_t> data) {
  if (!ctx_ || EVP_MAC_update(ctx_, data.data(), data.size()) != 1) return opensslError("hmac update");
  return {};
}

Error Hmac::finish(uint8_t* out) {
  size_t n = 0;
  // size_ is passed as the capacity of out, so the caller must provide at least size() bytes.
  if (!ctx_ || EVP_MAC_final(ctx_, out, &n, size_) != 1) return opensslError("hmac final");
  return {};
}

}  // namespace kv::crypto
