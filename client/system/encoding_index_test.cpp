/*
 * Checks both directions of the encodings that LookupEncoding returns, with inputs and results
 * written as byte escapes. ToUTF8 has to succeed on damaged input and mark the damage in its
 * output, while FromUTF8 has to fail with an exact error text. Each test walks a table of cases
 * and names the current one through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "client/system/encoding_index.h"

namespace kivet {
namespace {

// Undecodable bytes come out as U+FFFD, one per byte that starts no valid character.
TEST(CodePageEncoding, BadBytesBecomeReplacementCharacters) {
  // In the second row 0x81 opens a two-byte character that 0x20 cannot complete, so one byte is
  // replaced and the space survives.
  struct Case {
    const char* encoding;
    std::string bytes, want;
  } cases[] = {
      {"Shift_JIS", "a\x82\xa0", "a\xe3\x81\x82"},
      {"Shift_JIS", "\x81\x20", "\xef\xbf\xbd "},
      {"Shift_JIS", "ok\x81", "ok\xef\xbf\xbd"},
      {"utf-8", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"utf-8", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"windows-1252", "\x80", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + (": " + c.bytes));
    auto enc = LookupEncoding(c.encoding);
    // A registered name without converter is a success holding null, so the pointer is tested too
    // before it is dereferenced.
    ASSERT_TRUE(enc.ok() && *enc);
    auto got = (*enc)->ToUTF8(c.bytes);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CodePageEncoding, EncodingRefusesWhatItCannotCarry) {
  struct Case {
    const char* encoding;
    std::string text, want, err;
  } cases[] = {
      {"Shift_JIS", "\xe3\x81\x82", "\x82\xa0", ""},
      {"windows-1252", "\xe2\x82\xac", "\x80", ""},
      // No best-fit mapping: "ā" must not become "a".
      {"windows-1252", "\xc4\x81", "", "encoding: rune not supported by encoding."},
      {"IBM437", "\xe2\x82\xac", "", "encoding: rune not supported by encoding."},
      {"windows-1252", "\xff", "", "encoding: invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + (": " + c.text));
    auto got = (*LookupEncoding(c.encoding))->FromUTF8(c.text);
    // An empty err marks a row that must convert.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace kivet
