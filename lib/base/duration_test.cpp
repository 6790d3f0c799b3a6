/*
 * Checks both directions of the duration text against fixed tables, then the exact wording of two
 * parse errors.
 */
#include "lib/base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kv {
namespace {

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},      {5s, "5s"},          {90s, "1m30s"},      {2h, "2h0m0s"},
      {1500ms, "1.5s"}, {300ms, "300ms"},    {1us, "1µs"},        {1500ns, "1.5µs"},
      {7ns, "7ns"},    {-5s, "-5s"},        {1h + 1ns, "1h0m0.000000001s"}, {61min, "1h1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0s},         {"5s", 5s},         {"1m30s", 90s},    {"2h0m0s", 2h}, {"1.5s", 1500ms},
      {"300ms", 300ms},  {"1µs", 1us},       {"1us", 1us},      {"-3m", -3min}, {"+4h", 4h},
      {".5s", 500ms},    {"1.s", 1s},        {"10ns", 10ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // A failed result holds no value, so the test has to stop here before r.value() is read.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r.value(), c.want) << c.text;
  }
  // In "1.2.3s" the second point ends the number 1.2 with no unit after it, "-" has nothing left
  // once the sign is taken, and the long hour count trips the digit overflow flag.
  for (const char* bad : {"", "5", "s", "1x", "1.2.3s", "-", "99999999999999999999h", "3 s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("1x").error().text(), "time: unknown unit \"x\" in duration \"1x\"");
}

}  // namespace
}  // namespace kv
