/*
 * Hashes a host key into colon-separated hex and compares it with the fingerprint an operator
 * configured. A hashing failure travels as an empty string, which the check turns into a refusal.
 */
#include "share/ssh/fingerprint.h"

#include <openssl/evp.h>

#include <cstdio>

namespace kivet {

std::string FingerprintKey(const std::vector<uint8_t>& keyBlob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // MD5 is fixed by the configured fingerprints; a failure here means a broken libcrypto.
  if (EVP_Digest(keyBlob.data(), keyBlob.size(), digest, &n, EVP_md5(), nullptr) != 1) return "";
  std::string out;
  // Three characters per byte cover the text: 16 bytes need 47 characters, and 48 are reserved.
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; i++) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", digest[i]);
    out += hex;
  }
  return out;
}

kv::Error VerifyServer(const std::string& configured, const std::vector<uint8_t>& keyBlob, const Logger& logger) {
  const std::string fp = FingerprintKey(keyBlob);
  // The empty fingerprint is tested first because an empty configured value would otherwise accept
  // a key that could not be hashed.
  if (fp.empty() || (!configured.empty() && !fp.starts_with(configured))) {
    return kv::Errorf("invalid fingerprint (%s)", fp);
  }
  logger.Infof("Server's full fingerprint %s", fp);
  return {};
}

}  // namespace kivet
