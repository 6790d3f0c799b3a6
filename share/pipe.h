// Copying between two byte streams until either ends.
#pragma once

#include <cstdint>
#include <utility>

#include "lib/base/stream.h"

namespace kivet {

// Copy buffer per direction: one SSH channel packet and more, small enough for hundreds of
// idle streams.
inline constexpr size_t kPipeBuffer = 128 * 1024;

// Copies a to b and b to a at once; when either copy ends, closes a and then b (once), which
// ends the other. Returns (bytes copied from a to b, bytes copied from b to a). Memory stays at
// the two buffers: a slow writer holds back its reader, and so the sender behind it.
std::pair<uint64_t, uint64_t> Pipe(kv::Stream& a, kv::Stream& b);
}  // namespace kivet
