/*
 * Builds an Error from the caller's label and the queued OpenSSL errors, oldest first, emptying
 * the queue on the way.
 */
#include "lib/crypto/errors.h"

#include <openssl/err.h>

namespace kv::crypto {

Error opensslError(const std::string& what) {
  std::string text = what;
  bool first = true;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error(text);
}

}  // namespace kv::crypto
