// Durations in the compact unit text (5s, 1m30s, 2h0m0s, 1.5s, 300ms, 0s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kv {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);
// Accepts a sequence of decimal numbers with units ns, us, µs, ms, s, m, h, an optional
// sign, and the bare "0". Errors: `time: invalid duration "<text>"` and similar.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace kv
