/*
 * Builds process snapshots, memory images and interface rows byte by byte and checks what the
 * parsers of layout.h make of them, so no Windows call is needed. put writes the fields, addEntry
 * and link assemble a chain of process entries, and the tests then either parse the chain or
 * damage it first. Queries and memory reads are replaced by lambdas that answer from tables. The
 * offsets are written out as numbers here, so a shifted offset in the parser shows up as a wrong
 * value.
 */
#include "pkg/winapi/layout.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kivet::winapi {
namespace {

// The address the buffer pretends to have. Image names hold absolute addresses, so the parser must
// subtract this base, and being well above zero it leaves room for a name address that lies below
// the buffer.
constexpr uint64_t kBase = 0x10000;

// Writes the low n bytes of v at off, lowest byte first, and grows the buffer when the field ends
// past it: 0x1234 with n = 2 becomes 34 12. n must not exceed 8, since a wider shift of v would be
// undefined.
void put(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t n) {
  if (b.size() < off + n) b.resize(off + n);
  for (size_t i = 0; i < n; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

// The default state differs from kThreadStateWaiting, so a default thread counts as running on;
// {5, 5} is the waiting and suspended pair that AllThreadsSuspended looks for.
struct Thread {
  uint32_t state = 2;
  int32_t reason = 0;
};

// Appends one entry at the documented offsets, its threads and then its UTF-16 name; returns
// the entry's offset. The caller links the entries by NextEntryOffset.
size_t addEntry(std::vector<uint8_t>& b, uint64_t pid, uint64_t ppid, const std::string& name,
                std::vector<Thread> threads, int64_t user = 0, int64_t kernel = 0) {
  // The fixed part and the threads are reserved before the name is appended, so the name lands
  // behind them. "System" with two threads at offset 0 takes 256 + 160 + 12 bytes, and the next
  // entry starts at 428.
  size_t off = b.size();
  b.resize(off + kProcessEntrySize + threads.size() * kThreadEntrySize);
  put(b, off + 4, threads.size(), 4);
  put(b, off + 8, 4096, 8);
  put(b, off + 40, user, 8);
  put(b, off + 48, kernel, 8);
  put(b, off + 80, pid, 8);
  put(b, off + 88, ppid, 8);
  put(b, off + 120, 1 << 20, 8);
  put(b, off + 144, 8192, 8);
  for (size_t i = 0; i < threads.size(); ++i) {
    // Thread i starts at 256 + 80 * i within its entry, so the second one begins at 336 and its
    // process id lies at 376.
    size_t t = off + kProcessEntrySize + i * kThreadEntrySize;
    put(b, t + 40, pid, 8);
    put(b, t + 68, threads[i].state, 4);
    put(b, t + 72, uint32_t(threads[i].reason), 4);
  }
  // Taken before the characters are pushed, because the address stored at offset 64 must point at
  // the first of them.
  size_t nameAt = b.size();
  for (char c : name) b.push_back(uint8_t(c)), b.push_back(0);
  put(b, off + 56, name.size() * 2, 2);
  // The maximum length counts two bytes for a terminator that is not written; only the length at
  // offset 56 covers real characters.
  put(b, off + 58, name.size() * 2 + 2, 2);
  put(b, off + 64, kBase + nameAt, 8);
  return off;
}

// NextEntryOffset is relative to the entry that holds it, not to the buffer. An entry that is
// never linked keeps the 0 from resize, which marks the end of the chain.
void link(std::vector<uint8_t>& b, size_t from, size_t to) { put(b, from, to - from, 4); }

TEST(WinapiSnapshot, WalksEntriesAndThreadsAtTheirOffsets) {
  std::vector<uint8_t> b;
  // One of the two threads is not waiting, which is enough to make process 4 count as not
  // suspended below; process 812 has a single suspended thread.
  size_t a = addEntry(b, 4, 0, "System", {{5, 5}, {2, 0}}, 70, 30);
  size_t c = addEntry(b, 812, 4, "svchost.exe", {{5, 5}});
  link(b, a, c);
  auto snap = ParseSystemProcessInformation(b, kBase, false);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  ASSERT_EQ(snap->processes.size(), 2u);
  const auto& p = snap->processes.at(812);
  EXPECT_EQ(p.ImageName, "svchost.exe");
  EXPECT_EQ(p.InheritedFromUniqueProcessID, 4u);
  EXPECT_EQ(p.WorkingSetPrivateSize, 4096);
  EXPECT_EQ(p.VirtualSize, 1u << 20);
  EXPECT_EQ(p.WorkingSetSize, 8192u);
  EXPECT_EQ(snap->processes.at(4).UserTime, 70);
  EXPECT_EQ(snap->processes.at(4).KernelTime, 30);
  ASSERT_EQ(snap->threads.at(4).size(), 2u);
  EXPECT_EQ(snap->threads.at(4)[0].ClientProcessID, 4u);
  EXPECT_FALSE(AllThreadsSuspended(&snap->threads.at(4)));
  EXPECT_TRUE(AllThreadsSuspended(&snap->threads.at(812)));
  EXPECT_EQ(snap->walked, 2u);

  // The same bytes with skipThreads set: the processes still parse, but the thread map stays
  // empty.
  auto bare = ParseSystemProcessInformation(b, kBase, true);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->threads.empty());
}

TEST(WinapiSnapshot, MalformedBuffersFailInsideTheirBounds) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // Each case damages the first entry of a sound two-entry chain. The first entry ends its threads
  // at 256 + 80 = 336, so a next offset of 264 falls inside them; 0x7fffffff threads would need
  // over 171 GB; a 12-byte name placed 2 bytes before the end runs over by 10; and address 16 is
  // below kBase, where an unchecked subtraction would wrap.
  const Case cases[] = {
      {"next entry past the end", [](auto& b) { put(b, 0, b.size() + 4096, 4); }},
      {"next entry inside the threads", [](auto& b) { put(b, 0, kProcessEntrySize + 8, 4); }},
      {"thread count the buffer cannot hold", [](auto& b) { put(b, 4, 0x7fffffff, 4); }},
      {"name outside the buffer", [](auto& b) { put(b, 64, kBase + b.size() - 2, 8); }},
      {"name below the buffer", [](auto& b) { put(b, 64, 16, 8); }},
      {"truncated entry", [](auto& b) { b.resize(100); }},
      {"empty buffer", [](auto& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b;
    size_t a = addEntry(b, 4, 0, "System", {{5, 5}});
    size_t d = addEntry(b, 8, 4, "x.exe", {});
    link(b, a, d);
    // Runs after link, so a case that writes offset 0 replaces the valid next offset.
    c.spoil(b);
    // A copy of exactly the spoilt size, so a read past it is a fault the sanitizers see.
    std::vector<uint8_t> exact(b);
    exact.shrink_to_fit();
    auto snap = ParseSystemProcessInformation(exact, kBase, false);
    ASSERT_FALSE(snap.ok()) << c.name;
    EXPECT_NE(snap.error().text().find("winapi: malformed process information at offset"), std::string::npos) << c.name;
  }
}

// Two entries share id 4, so walked is 2 while the map holds one. GetSystemProcessInformation logs
// a warning on exactly this difference. The test does not fix which of the two entries is kept.
TEST(WinapiSnapshot, RepeatedIdsAreWalkedButStoredOnce) {
  std::vector<uint8_t> b;
  size_t a = addEntry(b, 4, 0, "a", {});
  size_t c = addEntry(b, 4, 0, "b", {});
  link(b, a, c);
  auto snap = ParseSystemProcessInformation(b, kBase, false);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->walked, 2u);
  EXPECT_EQ(snap->processes.size(), 1u);
  EXPECT_TRUE(AllThreadsSuspended(nullptr));
}

TEST(WinapiSnapshot, BufferRuleAndTheSecondCall) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, uint32_t>> answers;  // status and required size, per call
    std::vector<uint32_t> wantSizes;                     // buffer sizes the calls saw
    std::string wantError;
  };
  // The size asked for after the first call: 2476800 + 4096 = 2480896. In the failing growth case
  // the second call wants 80 more, 2480976, and the error must name that need beside the 2480896
  // bytes really provided.
  const uint32_t big = kSnapshotBufferSize + 4096;
  const Case cases[] = {
      {"enough at once", {{0, 1000}}, {kSnapshotBufferSize}, ""},
      {"grown once", {{-1073741820, big}, {0, big}}, {kSnapshotBufferSize, big}, ""},
      {"grown again between the calls", {{-1073741820, big}, {-1073741820, big + 80}}, {kSnapshotBufferSize, big},
       "winapi call to NtQuerySystemInformation returned code: -1073741820. required buffer size: 2480976. "
       "actual size: 2480896: length mismatch"},
      {"another failure, no second call", {{-1073741790, 0}}, {kSnapshotBufferSize},
       "winapi call to NtQuerySystemInformation returned code: -1073741790. required buffer size: 0. "
       "actual size: 2476800: length mismatch"},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> sizes;
    auto got = QuerySnapshotBuffer(
        [&](uint8_t* data, uint32_t size, uint32_t* required) {
          data[size - 1] = 1;  // the whole buffer is there
          // The number of sizes recorded so far is the index of the current call. A call beyond
          // the table makes at() throw, so an unexpected extra query fails the test.
          auto [status, need] = c.answers.at(sizes.size());
          sizes.push_back(size);
          *required = need;
          return status;
        },
        [](int32_t) { return std::string("length mismatch"); });
    EXPECT_EQ(sizes, c.wantSizes) << c.name;
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << c.name;
      // The reported size must be that of the last buffer, not of the first attempt.
      EXPECT_EQ(got->size, c.wantSizes.back()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    }
  }
}

TEST(WinapiCommandLine, FollowsTheEnvironmentBlock) {
  const uint64_t peb = 0x7000, params = 0x9000, chars = 0xA000;
  auto memory = [&](uint64_t paramsAddr, uint16_t len, uint16_t maxLen) {
    // Captures by copy, because the returned reader outlives the parameters of the enclosing
    // lambda.
    return [=](uint64_t addr, size_t size) -> kv::Result<std::vector<uint8_t>> {
      // Bytes that no branch fills stay zero, which also supplies the high byte of every ASCII
      // character.
      std::vector<uint8_t> out(size, 0);
      if (addr == peb + 0x20) put(out, 0, paramsAddr, 8);
      else if (addr == params + 0x70) put(out, 0, len, 2), put(out, 2, maxLen, 2), put(out, 8, chars, 8);
      else if (addr == chars) {
        std::string text = "C:\\x.exe -v";
        // Bounded by the requested size as well as the text: 22 bytes ask for 11 units, exactly
        // the length of the sample command line.
        for (size_t i = 0; i < size / 2 && i < text.size(); ++i) out[2 * i] = uint8_t(text[i]);
      } else return kv::Error("winapi call to ReadProcessMemory returned 0. err: denied");
      return out;
    };
  };
  struct Case {
    uint64_t peb, params;
    uint16_t len, maxLen;
    std::string want;  // text, or the start of the error
    bool ok;
  };
  // A peb of 0 succeeds with empty text, while a zero parameters address, length or maximum length
  // is an error naming the process id. With parameters at 0x5000 the next read goes to 0x5070,
  // which the fake memory refuses, and that error must come through unchanged at the start of the
  // text.
  const Case cases[] = {
      {peb, params, 22, 24, "C:\\x.exe -v", true},
      {0, params, 22, 24, "", true},
      {peb, 0, 22, 24, "winapi: error while reading [42] process memory: RTL_USER_PROCESS_PARAMETERS addr was not found", false},
      {peb, params, 0, 24, "winapi: error while reading [42] process memory: command line UNICODE_STRING addr was not found", false},
      {peb, params, 22, 0, "winapi: error while reading [42] process memory: command line UNICODE_STRING addr was not found", false},
      {peb, 0x5000, 22, 24, "winapi call to ReadProcessMemory returned 0", false},
  };
  for (const auto& c : cases) {
    auto got = ReadCommandLine(42, c.peb, memory(c.params, c.len, c.maxLen));
    ASSERT_EQ(got.ok(), c.ok) << c.want;
    if (c.ok) EXPECT_EQ(got.value(), c.want);
    else EXPECT_EQ(got.error().text().rfind(c.want, 0), 0u) << got.error().text();
  }
  std::vector<uint8_t> basic(kBasicInformationSize, 0);
  put(basic, 8, peb, 8);
  EXPECT_EQ(PebBaseAddress(basic), peb);
  // The address occupies bytes 8 to 15, so a record cut to 12 bytes holds only half of it and must
  // give 0.
  EXPECT_EQ(PebBaseAddress(std::span(basic).first(12)), 0u);
}

TEST(WinapiText, UTF16AndDosDevices) {
  // The units are little-endian: AC 20 is U+20AC, and D83D with DE00 combine to 0x10000 + (0x3D <<
  // 10) + 0x200 = 0x1F600. The final D800 has no partner and becomes EF BF BD.
  const uint8_t euro[] = {0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8};  // €, U+1F600, lone surrogate
  EXPECT_EQ(DecodeUTF16(euro), "\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  auto wide = [](const std::string& s) {
    // 512 bytes are 256 units, the size QueryDosDevice returns, with zeros after the target.
    std::vector<uint8_t> out(512, 0);
    for (size_t i = 0; i < s.size(); ++i) out[2 * i] = uint8_t(s[i]);
    return out;
  };
  struct Case {
    std::string target, want;
  };
  // The redirector name alone, with nothing behind it, is not taken for a share and keeps the
  // listed type.
  const Case cases[] = {
      {"\\Device\\HarddiskVolume3", "NTFS"},
      {"\\Device\\LanmanRedirector\\;Z:0000\\srv\\share", "smbfs"},
      {"\\Device\\MRxNfs\\;N:0\\srv\\export", "nfs"},
      {"\\Device\\LanmanRedirector", "NTFS"},
  };
  for (const auto& c : cases) EXPECT_EQ(DosDeviceFsType(wide(c.target), "NTFS"), c.want) << c.target;
}

TEST(WinapiIfRow, CountersAtTheirOffsets) {
  auto row = IfRow2Request(7);
  ASSERT_EQ(row.size(), kIfRow2Size);
  uint32_t index = 0;
  ASSERT_TRUE(ReadU32(row, 8, index));
  EXPECT_EQ(index, 7u);
  // Listed in the order of IfCounters, not by position in the row. Each gets its own value, so two
  // swapped counters are noticed: 1208 receives 101, which must come back as BytesRecv.
  const size_t offsets[] = {1280, 1208, 1288, 1216, 1240, 1312, 1232, 1304};
  for (size_t i = 0; i < 8; ++i) put(row, offsets[i], 100 + i, 8);
  auto c = ParseIfRow2(row);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((std::vector<uint64_t>{c->BytesSent, c->BytesRecv, c->PacketsSent, c->PacketsRecv, c->Errin, c->Errout,
                                   c->Dropin, c->Dropout}),
            (std::vector<uint64_t>{100, 101, 102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(ParseIfRow2(std::span(row).first(1300)).error().text(), "winapi: interface row of 1300 bytes, want 1352");
}

TEST(WinapiLoader, ChecksNameTheMissingPiece) {
  LoaderState ok;
  EXPECT_TRUE(CheckKernel32(ok).ok());
  EXPECT_TRUE(CheckNtdll(ok).ok());
  // Errors are added to one state from the least to the most important and never cleared, so each
  // check also proves precedence: a missing library hides its missing procedures, and
  // NtQuerySystemInformation is named before NtQueryInformationProcess.
  LoaderState s;
  s.readProcessMemory = kv::Error("The specified procedure could not be found.");
  EXPECT_EQ(CheckKernel32(s).text(), "winapi: can't get procedure ReadProcessMemory: The specified procedure could not be found.");
  s.kernel32 = kv::Error("not found");
  EXPECT_EQ(CheckKernel32(s).text(), "winapi: can't load dll kernel32.dll: not found");
  s.queryInformationProcess = kv::Error("gone");
  EXPECT_EQ(CheckNtdll(s).text(), "winapi: can't get procedure NtQueryInformationProcess: gone");
  s.querySystemInformation = kv::Error("gone");
  EXPECT_EQ(CheckNtdll(s).text(), "winapi: can't get procedure NtQuerySystemInformation: gone");
  s.ntdll = kv::Error("missing");
  EXPECT_EQ(CheckNtdll(s).text(), "winapi: can't load dll Ntdll.dll: missing");
}

}  // namespace
}  // namespace kivet::winapi
