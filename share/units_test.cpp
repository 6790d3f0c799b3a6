/*
 * Checks HumanSize against fixed strings, from 0 to the largest uint64_t.
 */
#include "share/units.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

TEST(HumanSize, Examples) {
  // 999999 scales to 999.999 KB, rounds to 1000 and so becomes 1MB, while 999499 rounds down to
  // 999KB.
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0B"},          {999, "999B"},          {1000, "1KB"},         {1500, "1.5KB"},
               {23456, "23.5KB"},  {999999, "1MB"},        {999499, "999KB"},     {1073741824, "1.07GB"},
               {UINT64_MAX, "18.4XB"}, {123456789012ull, "123GB"}};
  for (auto c : cases) EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace kivet
