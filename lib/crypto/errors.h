// Turns OpenSSL's thread-local error queue into an Error value.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace kv::crypto {

// "what: <openssl reasons>", draining the queue so later calls start clean.
Error opensslError(const std::string& what);

}  // namespace kv::crypto
