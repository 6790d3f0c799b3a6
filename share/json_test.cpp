/*
 * Pins how MarshalJSON orders keys and escapes text, and how JsonMember and JsonRead find members
 * and treat absent ones or ones of the wrong type.
 */
#include "share/json.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

TEST(Json, WriterConventions) {
  Json v;
  v["b"] = "<a & b>";
  v["a"] = nullptr;
  // A lone \xff is not valid UTF-8; the writer puts U+FFFD in its place instead of failing.
  v["c"] = std::string("bad \xff utf8");
  v["d"] = "line\xe2\x80\xa8sep";
  EXPECT_EQ(MarshalJSON(v),
            R"({"b":"\u003ca \u0026 b\u003e","a":null,"c":"bad )" "\xef\xbf\xbd" R"( utf8","d":"line\u2028sep"})");
}

TEST(Json, ReaderIgnoresCaseAndUnknownKeys) {
  auto v = ParseJSON(R"({"Tags":["x"],"LABELS":{"k":"v"},"other":1,"n":5,"f":1.5})").value();
  ASSERT_NE(JsonMember(v, "tags"), nullptr);
  EXPECT_EQ(JsonMember(v, "labels")->at("k"), "v");
  EXPECT_EQ(JsonMember(v, "missing"), nullptr);
  int n = 0;
  EXPECT_TRUE(JsonRead(v, "N", n).ok());
  EXPECT_EQ(n, 5);
  // 1.5 is no whole number, so the read fails rather than truncating it to 1.
  EXPECT_FALSE(JsonRead(v, "f", n).ok());
  std::string s = "kept";
  EXPECT_TRUE(JsonRead(v, "absent", s).ok());
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(JsonRead(v, "n", s).ok());
  EXPECT_FALSE(ParseJSON("{bad").ok());
}

}  // namespace
}  // namespace kivet
