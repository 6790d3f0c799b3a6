// Server host keys and their signatures (RFC 4253 §6.6, RFC 5656 §3, RFC 8332, RFC 8709).
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/ssh/wire.h"

namespace kv::ssh {

// Host-key algorithms in our order of preference.
const std::vector<std::string>& hostKeyAlgorithms();
bool isHostKeyAlgorithm(const std::string& name);

// Checks that sigBlob (string algorithm, string signature) is alg's signature of data made
// by the key in keyBlob, and that the key's type fits alg.
Error verifyHostSignature(const std::string& alg, wire::View keyBlob, wire::View sigBlob, wire::View data);

}  // namespace kv::ssh
