/*
 * Pins the text form, the parser and the local conversion without depending on the machine's zone:
 * fixed texts are compared in UTC, and the local test checks that fields and offset agree.
 */
#include "lib/base/timefmt.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(TimeFmt, RFC3339NanoDropsTrailingZeros) {
  CivilTime c;
  c.year = 2026, c.month = 12, c.day = 22, c.hour = 1, c.minute = 2, c.second = 3;
  EXPECT_EQ(FormatRFC3339Nano(c), "2026-12-22T01:02:03Z");
  c.nanos = 120000000;
  c.offsetSeconds = -(5 * 3600 + 30 * 60);
  EXPECT_EQ(FormatRFC3339Nano(c), "2026-12-22T01:02:03.12-05:30");
  c.nanos = 1;
  c.offsetSeconds = 3600;
  EXPECT_EQ(FormatRFC3339Nano(c), "2026-12-22T01:02:03.000000001+01:00");
}

TEST(TimeFmt, RoundTripThroughUTC) {
  auto r = ParseRFC3339("2024-02-29T23:59:59.5+02:00");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(r.value())), "2024-02-29T21:59:59.5Z");
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(SystemTime{})), "1970-01-01T00:00:00Z");
  // The space in place of T fails the format match, while month 13 matches the format and fails
  // the range check.
  EXPECT_FALSE(ParseRFC3339("2024-02-29 23:59:59Z").ok());
  EXPECT_FALSE(ParseRFC3339("2024-13-01T00:00:00Z").ok());
}

TEST(TimeFmt, LocalAgreesWithUTCOffset) {
  auto now = std::chrono::system_clock::now();
  CivilTime l = ToLocal(now), u = ToUTC(now);
  // Both sets of fields are read as if they were UTC, so their difference is the zone offset.
  int64_t ls = DaysFromCivil(l.year, l.month, l.day) * 86400 + l.hour * 3600 + l.minute * 60 + l.second;
  int64_t us = DaysFromCivil(u.year, u.month, u.day) * 86400 + u.hour * 3600 + u.minute * 60 + u.second;
  EXPECT_EQ(ls - us, l.offsetSeconds);
}

}  // namespace
}  // namespace kv
