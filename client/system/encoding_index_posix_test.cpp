#include <gtest/gtest.h>

#include "client/system/code_pages.h"
#include "client/system/encoding_index.h"

namespace kivet {
namespace {

// Each row glibc names converts, under each of its aliases; a misspelt converter name would
// only show at the first script that uses it.
TEST(IconvEncoding, EveryNamedRowConverts) {
  for (const auto& row : CodePages()) {
    SCOPED_TRACE(row.display);
    auto first = LookupEncoding(*row.aliases.begin());
    ASSERT_TRUE(first.ok());
    for (auto alias : row.aliases) EXPECT_EQ(*LookupEncoding(alias), *first) << alias;
    if (row.codePage == 0 || row.iconvName.empty()) {
      EXPECT_EQ(*first, nullptr);
      continue;
    }
    ASSERT_NE(*first, nullptr);
    EXPECT_EQ((*first)->Name(), row.display);
    // Some converters hold the last character back until the text ends.
    auto bytes = (*first)->FromUTF8("Az9");
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    auto back = (*first)->ToUTF8(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, "Az9");
  }
}

// A stateful encoding ends the text in its initial shift state.
TEST(IconvEncoding, ShiftStatesEndReset) {
  auto jis = *LookupEncoding("ISO-2022-JP");
  auto bytes = jis->FromUTF8("a\xe3\x81\x82");
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(*bytes, "a\x1b$B$\"\x1b(B");
  EXPECT_EQ(*jis->ToUTF8(*bytes), "a\xe3\x81\x82");
}

}  // namespace
}  // namespace kivet
