/*
 * Checks the reader against hand-written bytes, then the writer by reading its output back. The
 * failure table also compares the remaining size, because callers may rely on a refused read
 * leaving the position alone. In the two success tests the reads must follow the field order of
 * the input, since each starts where the one before it stopped.
 */
#include "lib/ssh/wire.h"

#include <gtest/gtest.h>

namespace kv::ssh::wire {
namespace {

// Takes ints so that characters and values above 127 can be mixed in one list without narrowing
// errors.
std::vector<uint8_t> V(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int x : l) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(ReaderTest, RejectsTruncatedAndOversizedFieldsWithoutConsuming) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::function<bool(Reader&)> read;  // true when the read succeeded
  } cases[] = {
      {"u32 short", V({0, 0, 1}), [](Reader& r) { return r.u32().ok(); }},
      {"u64 short", V({0, 0, 0, 0, 0, 0, 1}), [](Reader& r) { return r.u64().ok(); }},
      {"string length beyond buffer", V({0, 0, 0, 5, 'a', 'b'}), [](Reader& r) { return r.string().ok(); }},
      {"string length near 2^32", V({0xff, 0xff, 0xff, 0xff, 'a'}), [](Reader& r) { return r.string().ok(); }},
      {"text with NUL", V({0, 0, 0, 2, 'a', 0}), [](Reader& r) { return r.text().ok(); }},
      {"name-list empty name", V({0, 0, 0, 3, 'a', ',', ','}), [](Reader& r) { return r.nameList().ok(); }},
      {"name-list leading comma", V({0, 0, 0, 2, ',', 'a'}), [](Reader& r) { return r.nameList().ok(); }},
      {"negative mpint", V({0, 0, 0, 1, 0x80}), [](Reader& r) { return r.mpint().ok(); }},
      {"bytes beyond buffer", V({1, 2}), [](Reader& r) { return r.bytes(3).ok(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    EXPECT_FALSE(c.read(r));
    // This catches a read that fails after string() has already advanced, as with the NUL,
    // name-list and negative mpint cases.
    EXPECT_EQ(r.remaining(), c.in.size());
  }
}

TEST(ReaderTest, ReadsEveryType) {
  // In order: u8 7, u32 256, u64 9, a boolean byte 2, the 3-byte list "a,b", a 3-byte mpint 00 00
  // 81, and a zero length.
  auto in = V({7, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9, 2, 0, 0, 0, 3, 'a', ',', 'b', 0, 0, 0, 3, 0, 0, 0x81, 0, 0, 0, 0});
  Reader r(in);
  EXPECT_EQ(*r.u8(), 7);
  EXPECT_EQ(*r.u32(), 256u);
  EXPECT_EQ(*r.u64(), 9u);
  EXPECT_TRUE(*r.boolean());  // any non-zero byte is true
  EXPECT_EQ(*r.nameList(), (std::vector<std::string>{"a", "b"}));
  auto m = r.mpint();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::vector<uint8_t>(m->begin(), m->end()), V({0x81}));  // leading zeros dropped
  // An Error tests true when it holds a failure, so this expects a complaint about the four length
  // bytes still unread.
  EXPECT_TRUE(r.expectEnd());  // the empty string is left
  auto empty = r.nameList();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(r.expectEnd());
}

TEST(WriterTest, RoundTripsThroughReader) {
  std::vector<uint8_t> out;
  Writer w(out);
  // The first value has its top bit set and needs padding; the second has zeros to drop.
  const std::vector<uint8_t> big{0x80, 1}, zeros{0, 0, 5};
  w.u8(1).u32(0xdeadbeef).u64(1ull << 40).boolean(true).string(std::string_view("hi")).mpint(big).mpint(zeros)
      .mpint({}).nameList({"x", "yz"});
  Reader r(out);
  EXPECT_EQ(*r.u8(), 1);
  EXPECT_EQ(*r.u32(), 0xdeadbeefu);
  // Bit 40 lies in the upper 32-bit half, so lost or swapped halves would show.
  EXPECT_EQ(*r.u64(), 1ull << 40);
  EXPECT_TRUE(*r.boolean());
  EXPECT_EQ(*r.text(), "hi");
  // 0x80 needs a zero byte in front to stay positive.
  Reader peek(View(out).subspan(out.size() - r.remaining()));
  // The second reader starts at the same unread byte, so the encoded length can be seen without
  // moving r.
  EXPECT_EQ(peek.string()->size(), 3u);
  auto b = r.mpint();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::vector<uint8_t>(b->begin(), b->end()), big);
  auto z = r.mpint();
  EXPECT_EQ(std::vector<uint8_t>(z->begin(), z->end()), V({5}));
  EXPECT_TRUE(r.mpint()->empty());
  EXPECT_EQ(*r.nameList(), (std::vector<std::string>{"x", "yz"}));
  EXPECT_FALSE(r.expectEnd());
}

}  // namespace
}  // namespace kv::ssh::wire
