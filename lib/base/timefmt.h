// Calendar time: local and UTC civil time, RFC 3339 text with nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace kv {

using SystemTime = std::chrono::system_clock::time_point;

struct CivilTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offsetSeconds = 0;  // east of UTC
};

CivilTime ToUTC(SystemTime t);
CivilTime ToLocal(SystemTime t);  // platform zone rules

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, "Z" for UTC.
std::string FormatRFC3339Nano(const CivilTime& c);
inline std::string FormatRFC3339Nano(SystemTime t) { return FormatRFC3339Nano(ToLocal(t)); }
Result<SystemTime> ParseRFC3339(const std::string& text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int y, int m, int d);
void CivilFromDays(int64_t z, int& y, int& m, int& d);

}  // namespace kv
