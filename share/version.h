#pragma once

namespace kivet {
// Sent in the connection request and in the default "User-Agent" header.
inline constexpr const char* kVersion = KIVET_VERSION;
}  // namespace kivet
