/*
 * Wraps OpenSSL's random generator, memory cleansing and constant-time comparison.
 */
#include "lib/crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

#include "lib/crypto/errors.h"

namespace kv::crypto {

Error randomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger buffers are filled in chunks of at most INT_MAX
    // bytes.
    int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
    if (RAND_bytes(out.data(), n) != 1) return opensslError("random bytes");
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

bool equalConstTime(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // An empty span may hold a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kv::crypto
