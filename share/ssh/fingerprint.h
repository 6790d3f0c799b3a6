// The server's host-key fingerprint as operators configure it, and the host-key check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "share/logger/logger.h"

namespace kivet {

// MD5 of the key in SSH wire encoding: 16 lower-case hex pairs joined by ':'.
std::string FingerprintKey(const std::vector<uint8_t>& keyBlob);

// Accepts the key when configured is empty or a byte-wise prefix of its fingerprint, logging
// the full fingerprint; otherwise "invalid fingerprint (<full fingerprint>)".
kv::Error VerifyServer(const std::string& configured, const std::vector<uint8_t>& keyBlob, const Logger& logger);

}  // namespace kivet
