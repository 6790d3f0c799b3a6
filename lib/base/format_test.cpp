/*
 * Compares formatted text with the exact expected output, one table row for each verb, flag or
 * argument mistake of interest.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kv {
namespace {

TEST(Sprintf, Verbs) {
  struct Case {
    // Both strings are built with the table, so the loop only compares them.
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "zürich\x01"), "\"zürich\\x01\""},
      {Sprintf("%x", std::string("\x01\xff", 2)), "01ff"},
      {Sprintf("%0.2f", 300), "300.00"},
      {Sprintf("%0.2f", 1.005), "1.00"},
      {Sprintf("%5d|%-4s|%03d", 42, "ab", 7), "   42|ab  |007"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%s", 1500ms), "1.5s"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%w", Error("inner")), "inner"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%v", 1e21), "1e+21"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%T", "x"), "string"},
      {Sprintf("%d", uint64_t(18446744073709551615ull)), "18446744073709551615"},
  };
  // The row for 1.005 expects 1.00 because the nearest double lies slightly below 1.005, and the
  // largest uint64 value shows that unsigned arguments do not pass through a signed type.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kv
