/*
 * Turns measured numbers into JSON values, rounds them to two decimals and joins several failures
 * into one error.
 */
#include "client/monitoring/helper/measurements.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/base/format.h"

namespace kivet::monitoring {

SteadyNow RealSteadyNow() {
  return [] { return std::chrono::steady_clock::now(); };
}

Json ToJson(const MeasurementsMap& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Json FloatJson(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e21) {
    // The limit is the largest double below 2^64; casting anything above it would be undefined.
    if (v >= 0 && v <= 18446744073709549568.0) return Json(static_cast<uint64_t>(v));
    if (v < 0 && v >= -9223372036854775808.0) return Json(static_cast<int64_t>(v));
  }
  return Json(v);
}

Json Float32Json(float v) {
  char buf[64];
  // 0.1f is printed as "0.1" and read back as the double 0.1, where plain widening would give
  // 0.10000000149011612.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return FloatJson(v);
  *end = 0;
  return FloatJson(std::strtod(buf, nullptr));
}

// The cast cuts toward zero, so negative values differ from Round2: -0.016 gives -0.01 here and
// -0.02 there.
double Round2Trunc(double v) { return static_cast<double>(static_cast<int64_t>(v * 100 + 0.5)) / 100; }

double Round2(double v) { return std::round(v * 100) / 100; }

kv::Error MultiError::Err() const {
  if (errors_.empty()) return {};
  std::string text = errors_.size() == 1 ? "1 error occurred:" : kv::Sprintf("%d errors occurred:", errors_.size());
  for (const auto& e : errors_) text += "\n\t* " + e.text();
  return kv::Error(text + "\n\n");
}

}  // namespace kivet::monitoring
