/*
 * Converts between system clock points, civil calendar fields and RFC 3339 text. The day count
 * from 1970-01-01 is the middle form: ToUTC splits a time point into days and seconds of the day
 * and hands the days to CivilFromDays, while ParseRFC3339 goes the other way through DaysFromCivil
 * and then takes off the zone offset. Formatting converts nothing; it prints the fields and the
 * offset it is given.
 */
#include "lib/base/timefmt.h"

#include <cstdint>
#include <cstdio>

namespace kv {

int64_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so the shift by 399 makes it a floor and keeps yoe in 0..399:
  // year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 29 February gives 337 + 29 - 1 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term holds the final day of an era,
  // doe 146096, at yoe 399; without it the result would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

CivilTime ToUTC(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, nanos = ns % 1000000000;
  // Quotient and remainder round toward zero, so times before 1970 are moved to floor form: -1 ns
  // becomes second -1 with 999999999 nanos.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilTime c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nanos;
  return c;
}

std::string FormatRFC3339Nano(const CivilTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = buf;
  // A nonzero count leaves a nonzero digit, so trimming stops before the point: 120000000 gives
  // .12.
  if (c.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(c.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (c.offsetSeconds == 0) return out + "Z";
  int off = c.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

Result<SystemTime> ParseRFC3339(const std::string& text) {
  int y, mo, d, h, mi, s, n = 0;
  // The widths in the format are maximums, so the count from %n is what turns away short fields: a
  // one-digit month ends at 18.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != 19) {
    return Error("parsing time \"" + text + "\": bad format");
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < text.size() && text[i] == '.') {
    int digits = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      // Digits after the ninth are consumed but dropped, not rounded.
      if (digits < 9) nanos = nanos * 10 + (text[i] - '0');
    }
    if (digits == 0) return Error("parsing time \"" + text + "\": bad fraction");
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    int oh = std::atoi(text.substr(i + 1, 2).c_str()), om = std::atoi(text.substr(i + 4, 2).c_str());
    offset = (oh * 3600 + om * 60) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Error("parsing time \"" + text + "\": bad zone");
  }
  if (i != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return Error("parsing time \"" + text + "\": out of range");
  }
  // A second of 60 passes the check above and counts as the first second of the next minute.
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs) return Error("parsing time \"" + text + "\": out of range");
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

}  // namespace kv
