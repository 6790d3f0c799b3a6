/*
 * Checks which texts ParseIP accepts and how the accepted ones print. The refused rows include
 * short, padded, bracketed and port-carrying forms that a looser parser might take.
 */
#include "lib/net/ip.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ParseIP, StrictFormsOnly) {
  struct Case {
    const char* text;
    const char* want;  // null: not an address
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"2001:db8::", "2001:db8::"},
      {"22", nullptr},
      {"1.2", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.256", nullptr},
      {"010.0.0.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"1.2.3.4:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]:80", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1..3.4", nullptr},
      {"1.2.3.", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"fe80::1%", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseIP(c.text);
    // Stops at the first row where acceptance differs from the table, with the trace naming its
    // text.
    ASSERT_EQ(a.has_value(), c.want != nullptr);
    if (a) {
      EXPECT_EQ(a->to_string(), c.want);
    }
  }
  // The zone prints as an interface name where the system has one.
  auto zoned = ParseIP("fe80::1%1");
  ASSERT_TRUE(zoned.has_value());
  // A numeric zone becomes the scope id, which does not depend on interface names.
  EXPECT_EQ(zoned->to_v6().scope_id(), 1u);
  EXPECT_FALSE(ParseIPv4("::1").has_value());
  EXPECT_EQ(ParseIPv4("10.1.2.3")->to_uint(), 0x0a010203u);
}

}  // namespace
}  // namespace kv
