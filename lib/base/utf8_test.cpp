/*
 * Runs ValidUTF8 over a table of byte strings with expected verdicts, from sequences of one to
 * four bytes to overlong, surrogate, too large and truncated ones.
 */
#include "lib/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

// U+FFFD has to pass although DecodeRune also returns it for errors; the length tells the two
// apart.
TEST(ValidUTF8, StrictForms) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},  // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\x80", false},
      {"\xc0\xaf", false},  // overlong '/'
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"ok\xe2\x82", false},  // cut short
      {"\xc3(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ValidUTF8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace kv
