// The process's random sources: one generator seeded from the clock for jitter and pauses,
// and UUIDs from the cryptographic source.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace kivet {

// Uniform in [0, n); n > 0. Thread-safe.
int64_t RandomInt(int64_t n);
// Seeds the generator again from the current time.
void ReseedRandom();
// Uniform in [0, 1).
double RandomFloat();
// Random RFC 4122 version-4 UUID in its 36-character lower-case form.
kv::Result<std::string> NewUUID();

}  // namespace kivet
