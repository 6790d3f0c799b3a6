/*
 * Checks the UUID text form, that two UUIDs differ, and that a thousand draws stay within their
 * bounds.
 */
#include "share/random/random.h"

#include <gtest/gtest.h>

#include <regex>

namespace kivet {
namespace {

TEST(Random, UUIDv4Form) {
  // The literal 4 is the version digit; [89ab] are the digits the variant bits permit.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = NewUUID().value(), b = NewUUID().value();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
  for (int i = 0; i < 1000; ++i) {
    auto v = RandomInt(10000);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10000);
  }
}

}  // namespace
}  // namespace kivet
