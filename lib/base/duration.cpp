/*
 * Converts nanosecond counts to the compact unit text and back. FormatDuration works on an
 * unsigned magnitude and puts the sign back last, using fraction for the part that may carry a
 * decimal point. ParseDuration reads one number and unit at a time, adds each to a running total
 * and rounds once at the end, so units may repeat or come in any order.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <limits>

#include "lib/base/format.h"

namespace kv {
namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped.
std::string fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads so that a digit is left before the point: v = 5 with prec 3 becomes 0005, which splits
  // into 0 and 005 and gives 0.005.
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned keeps the lowest int64 value defined, since its magnitude does not fit
  // int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000ull) out = std::to_string(u) + "ns";
    else if (u < 1000000ull) out = fraction(u, 3) + "µs";
    else out = fraction(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ull, nanos = u % 1000000000ull;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    std::string sec = fraction(s * 1000000000ull + nanos, 9) + "s";
    // Once a larger unit is printed the smaller ones follow even when zero, so two hours give
    // 2h0m0s.
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Error("time: invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Total in nanoseconds as a double for fractions, checked against overflow.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool anyDigit = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The bound leaves room for any next digit, so whole * 10 + 9 cannot wrap without the flag
      // being set.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
      whole = whole * 10 + (s[i] - '0');
      ++i;
      anyDigit = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += (s[i] - '0') * scale;
        ++i;
        anyDigit = true;
      }
    }
    if (!anyDigit || overflow) return invalid();
    // The unit runs to the next digit or point, so a space becomes part of it and "3 s" fails as
    // an unknown unit.
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Error("time: missing unit in duration " + Quote(text));
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(text));
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Rounds the magnitude before the sign is applied, so 1.6ns and -1.6ns give 2 and -2.
  auto n = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -n : n);
}

}  // namespace kv
