/*
 * Tests the four output helpers of a job: the capped buffer, the limited converting writer, the
 * summary parser and the fallback conversion. Tables drive the cases that differ only in data, and
 * SCOPED_TRACE puts the case name in a failure. A recording target and an encoding that fails
 * stand in for the channel and the decoder, so short writes and errors can be produced at will.
 */
#include "client/command_output.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kivet {
namespace {

// Fails every conversion, to reach the error paths the real code pages never take.
class FailingEncoding : public TextEncoding {
 public:
  std::string Name() const override { return "failing"; }
  kv::Result<std::string> FromUTF8(std::string_view) const override { return kv::Error("boom"); }
  kv::Result<std::string> ToUTF8(std::string_view) const override { return kv::Error("boom"); }
};

// EXPECT_TRUE does not leave the function, so a failed lookup is reported here and null is
// returned. Null means no conversion to the code under test, so the callers then fail on their
// expected text instead of crashing.
std::shared_ptr<const TextEncoding> cp850() {
  auto e = LookupEncoding("850");
  EXPECT_TRUE(e.ok() && *e);
  return e.ok() ? *e : nullptr;
}

TEST(CapacityBufferTest, KeepsUpToCapacity) {
  // Overflow means a byte was dropped, not that the buffer is full: 5 and 5 into 10 leave the flag
  // unset, and so does an empty chunk after that. With 6 and 6, the second chunk finds room for 4
  // and only "ghij" is kept.
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<std::string> chunks;
    std::string want;
    bool overflow;
  } cases[] = {
      {"capacity 0, empty chunk", 0, {""}, "", false},
      {"capacity 0, one byte", 0, {"", "a"}, "", true},
      {"6 and 6 into 10", 10, {"abcdef", "ghijkl"}, "abcdefghij", true},
      {"exactly full", 10, {"abcde", "fghij", ""}, "abcdefghij", false},
      {"nothing after the first overflow", 4, {"abcdef", "gh"}, "abcd", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapacityBuffer b(c.capacity);
    for (const auto& chunk : c.chunks) EXPECT_TRUE(b.Write(chunk).ok());
    EXPECT_EQ(b.Bytes(), c.want);
    EXPECT_EQ(b.String(), c.want);
    EXPECT_EQ(b.HasOverflow(), c.overflow);
  }
  EXPECT_EQ(CapacityBuffer(10).GetOverflowMessage(), "maximum send_back_limit of 10 bytes exceeded");
}

// The observer of a job that timed out reads while the process still writes.
TEST(CapacityBufferTest, ReadWhileWriting) {
  CapacityBuffer b(1000);
  // b is declared before the thread, so if ASSERT_GE returns early the jthread destructor joins
  // while b still exists.
  std::jthread writer([&] {
    // Must write more than the capacity: the 1001st byte sets the overflow flag, which is the only
    // thing that ends the loop below.
    for (int i = 0; i < 2000; ++i) (void)b.Write("x");
  });
  size_t last = 0;
  while (!b.HasOverflow()) {
    size_t n = b.Bytes().size();
    ASSERT_GE(n, last);
    last = n;
  }
  writer.join();
  EXPECT_EQ(b.Bytes(), std::string(1000, 'x'));
}

// Records what a LimitedWriter sends. The target captures this, so the Channel must stay in place
// and outlive the writer using it.
struct Channel {
  std::string got;
  size_t accept = SIZE_MAX;  // bytes taken per write
  kv::Error fail;
  LimitedWriter::Target target() {
    return [this](std::string_view p) -> kv::Result<size_t> {
      if (fail) return fail;
      size_t n = std::min(accept, p.size());
      got.append(p.substr(0, n));
      return n;
    };
  }
};

TEST(LimitedWriterTest, ForwardsUpToTheLimit) {
  struct Case {
    const char* name;
    std::shared_ptr<const TextEncoding> decoder;
    int64_t limit;
    size_t accept;
    std::vector<std::string> chunks;
    std::string sent;
    // Limit after the last chunk. In the short write, 2 of "abcd" are taken, leaving 3; "efgh" is
    // then offered as "efg", 2 are taken and 1 is left.
    int64_t left;
  } cases[] = {
      {"limit 5, abcdefgh", nullptr, 5, SIZE_MAX, {"abcdefgh", "ij", ""}, "abcde", 0},
      {"under the limit", nullptr, 5, SIZE_MAX, {"ab", "c"}, "abc", 2},
      {"limit 0", nullptr, 0, SIZE_MAX, {"abc"}, "", 0},
      // The limit counts converted bytes and may cut a character: ä is two bytes in UTF-8.
      {"code page 850", cp850(), 3, SIZE_MAX, {"\x84", "\x84"}, "ä\xc3", 0},
      // A short write only lowers the limit by what the channel took.
      {"short write", nullptr, 5, 2, {"abcd", "efgh"}, "abef", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch;
    ch.accept = c.accept;
    LimitedWriter w(ch.target(), c.decoder, c.limit);
    for (const auto& chunk : c.chunks) EXPECT_TRUE(w.Write(chunk).ok());
    EXPECT_EQ(ch.got, c.sent);
    EXPECT_EQ(w.Limit, c.left);
  }
}

TEST(LimitedWriterTest, Errors) {
  Channel ch;
  ch.fail = kv::Error("channel closed");
  LimitedWriter w(ch.target(), nullptr, 5);
  EXPECT_EQ(w.Write("abc").text(), "channel closed");
  // The limit drops only after the target reports success, so a failed write uses up none of it.
  EXPECT_EQ(w.Limit, 5);
  // Past the limit the channel is not called, so its failure goes unseen.
  LimitedWriter full(ch.target(), nullptr, 0);
  EXPECT_TRUE(full.Write("abc").ok());

  Channel ok;
  // Conversion comes before the target call, so its error leaves both the channel and the limit
  // untouched.
  LimitedWriter bad(ok.target(), std::make_shared<FailingEncoding>(), 5);
  EXPECT_EQ(bad.Write("abc").text(), "boom");
  EXPECT_EQ(ok.got, "");
  EXPECT_EQ(bad.Limit, 5);
}

// Stop must come before GetSummary: it parses a last line that has no "\n", without which
// "<summary>abc</summary>" would yield nothing.
std::string summaryOf(const std::vector<std::string>& chunks) {
  SummaryBuffer b;
  for (const auto& c : chunks) EXPECT_TRUE(b.Write(c).ok());
  b.Stop();
  return b.GetSummary();
}

// Every case is fed whole, byte by byte and in chunks of 7, since lines are assembled across
// writes.
TEST(SummaryBufferTest, Extraction) {
  const std::string kLong(70000, 'x');
  // 65526 + 9 + 1 = 65536 bytes, the longest line kept. One more "m" is too long with a "\n" but
  // still fits as an unterminated last line.
  const std::string kMaxLineBody(65536 - 1 - 9, 'm');  // with "<summary>" and "\n": 64 KiB
  struct Case {
    const char* name;
    std::string out;
    // A line that ends inside the summary adds "\n", even when the output itself ends without one,
    // hence "c\n" in the never closed case.
    std::string want;
  } cases[] = {
      {"one line", "<summary>abc</summary>", "abc"},
      {"three lines, mixed case", "x <SUMMARY>a\nb\nc</SuMmArY> y\n", "a\nb\nc"},
      {"opening tag alone, empty line inside", "<summary>\na\n\nb</summary>\n", "\na\n\nb"},
      {"never closed", "pre\n<summary>a\nb\nc", "a\nb\nc\n"},
      {"no tags", "hello\nworld\n", ""},
      {"several blocks", "<summary>a</summary> x <summary>b</summary>\n-\n<Summary>c</summary>", "abc"},
      {"line ends", "<summary>a\r\nb\rc\r\n\r\n</summary>\r\n", "a\nb\rc\n\n"},
      {"tag split over two lines", "<sum\nmary>a</summary>\n<summary\n>b", ""},
      {"closing tag split over two lines", "<summary>a</sum\nmary>", "a</sum\nmary>\n"},
      {"lone close and stray text", "</summary>a<summary\n", ""},
      {"line over 64 KiB skipped", "<summary>a\n" + kLong + "</summary>\nb</summary>\nc", "a\nb"},
      {"tag in an over-long line", kLong + "<summary>z\nq\n", ""},
      {"over-long last line", "<summary>a\n" + kLong, "a\n"},
      {"line of 64 KiB kept", "<summary>" + kMaxLineBody + "\n", kMaxLineBody + "\n"},
      {"one byte more skipped", "<summary>" + kMaxLineBody + "m\n<summary>b", "b\n"},
      {"last line of 64 KiB kept", "<summary>" + kMaxLineBody + "m", kMaxLineBody + "m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summaryOf({c.out}), c.want);
    std::vector<std::string> bytes, sevens;
    for (char ch : c.out) bytes.emplace_back(1, ch);
    for (size_t i = 0; i < c.out.size(); i += 7) sevens.push_back(c.out.substr(i, 7));
    EXPECT_EQ(summaryOf(bytes), c.want);
    EXPECT_EQ(summaryOf(sevens), c.want);
  }
  EXPECT_EQ(summaryOf({"<sum", "mary>ab", "c</SUMM", "ary>\n"}), "abc");
}

TEST(SummaryBufferTest, StopEndsTheInput) {
  SummaryBuffer b;
  ASSERT_TRUE(b.Write("<summary>a\nb").ok());
  EXPECT_EQ(b.GetSummary(), "a\n");  // "b" may still go on
  b.Stop();
  EXPECT_EQ(b.GetSummary(), "a\nb\n");
  // A second Stop returns at once; the text checked below would show if "b" were added twice.
  b.Stop();
  EXPECT_EQ(b.Write("c\n").text(), "io: read/write on closed pipe");
  EXPECT_EQ(b.GetSummary(), "a\nb\n");
}

// A process printing one endless line must still be read to its end, and later lines count.
TEST(SummaryBufferTest, EndlessLineIsConsumed) {
  SummaryBuffer b;
  const std::string chunk(32 * 1024, 'z');
  // Two chunks fill the 64 KiB of pending text, the third switches to skipping, and the "\n" that
  // starts the next write ends it.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(b.Write(chunk).ok());
  ASSERT_TRUE(b.Write("\n<summary>after</summary>\n").ok());
  b.Stop();
  EXPECT_EQ(b.GetSummary(), "after");
}

TEST(ToUTF8Test, Conversion) {
  std::string logged;
  LogOutput out;
  out.file = std::make_shared<LineSink>([&](std::string_view l) { logged += l; });
  Logger logger("cmd", out, LogLevel::kInfo);

  EXPECT_EQ(ToUTF8("\x84", nullptr, logger), "\x84");
  EXPECT_EQ(ToUTF8("\x84\x81 ok", cp850(), logger), "äü ok");
  // Checked before the failing conversion, to show that neither a missing decoder nor a successful
  // conversion logs anything.
  EXPECT_EQ(logged, "");
  EXPECT_EQ(ToUTF8("\x84", std::make_shared<FailingEncoding>(), logger), "\x84");
  EXPECT_NE(logged.find("info: cmd: could not convert cmd output to UTF-8: boom"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kivet
