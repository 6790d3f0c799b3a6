/*
 * Runs PacketConn over in-memory streams, without a network. The identification tests feed raw
 * text and compare either the returned line or the exact error text. The packet tests write with
 * one PacketConn and read with another, for each entry in the cipher table, and then cut the same
 * bytes at many places to show that stream message borders do not matter. Hand-made frames cover
 * the refusals that a correct writer would never provoke.
 */
#include "lib/ssh/packet.h"

#include <gtest/gtest.h>

#include "lib/ssh/limits.h"
#include "lib/ssh/memory_stream.h"
#include "lib/ssh/messages.h"

namespace kv::ssh {
namespace {

std::shared_ptr<MemoryStream> Bytes(const std::string& s) {
  return std::make_shared<MemoryStream>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(IdentTest, SkipsBannerLinesAndChecksTheLine) {
  // An empty wantErr means the line must be accepted. The endless banner contains no newline, so
  // it tests the limit on an unfinished line; "partial" ends before a newline, so the read for
  // more data meets the end of the stream.
  struct Case {
    std::string name, in, want, wantErr;
  } cases[] = {
      {"plain", "SSH-2.0-OpenSSH_9.2\r\n", "SSH-2.0-OpenSSH_9.2", ""},
      {"bare LF", "SSH-2.0-Go\n", "SSH-2.0-Go", ""},
      {"banner lines first", "hello\r\nworld\r\nSSH-2.0-x y\r\n", "SSH-2.0-x y", ""},
      {"1.99 is version 2", "SSH-1.99-old\r\n", "SSH-1.99-old", ""},
      {"version 1 refused", "SSH-1.5-old\r\n", "", "ssh: unsupported protocol version: SSH-1.5-old"},
      {"too long", "SSH-2.0-" + std::string(300, 'a') + "\r\n", "", "ssh: identification line too long"},
      {"endless banner", std::string(70000, 'b'), "", "ssh: no identification line from the server"},
      {"stream ends", "partial", "", "ssh: reading identification: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketConn pc(Bytes(c.in));
    auto got = pc.readIdent();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
}

TEST(IdentTest, RefusesBadOwnLine) {
  auto s = std::make_shared<MemoryStream>();
  PacketConn pc(s);
  // An Error is true when it holds a failure, so EXPECT_TRUE here means the line was refused.
  EXPECT_TRUE(pc.writeIdent("kivet"));
  EXPECT_TRUE(pc.writeIdent("SSH-2.0-a\r\nSSH-2.0-b"));
  // Our own line needs only the "SSH-" start; the check for version 2.0 or 1.99 applies to the
  // line read from the server.
  EXPECT_FALSE(pc.writeIdent("SSH-kivet-v1-client"));
}

crypto::SecretBytes Key(size_t n) { return crypto::SecretBytes(n); }

TEST(PacketConnTest, RoundTripsPayloadsWithEveryCipher) {
  for (const auto& c : cipherTable()) {
    SCOPED_TRACE(c.name);
    auto pipe = std::make_shared<MemoryStream>();
    PacketConn w(pipe), r(pipe);
    // An AEAD cipher authenticates by itself and gets no MAC name and a zero-length MAC key. The
    // others are paired with the first MAC in the table.
    std::string mac = c.aead ? "" : macTable().front().name;
    size_t macKey = c.aead ? 0 : macTable().front().keySize;
    // The first packet in the clear, the rest protected, as after NEWKEYS.
    const uint8_t hello[] = {kMsgIgnore, 1, 2};
    ASSERT_FALSE(w.writePacket(hello));
    w.setWriteCipher(newPacketCipher(c.name, mac, true, Key(c.keySize), Key(c.ivSize), Key(macKey)).value());
    std::vector<uint8_t> big(limits::kMaxPayload, 0x5a);
    // Head and body together are exactly the largest payload allowed, split after the first byte
    // to test the gathering of two pieces.
    ASSERT_FALSE(w.writePacket({big.data(), 1}, {big.data(), big.size() - 1}));
    ASSERT_FALSE(w.writePacket(hello, hello));
    auto p1 = r.readPacket();
    ASSERT_TRUE(p1.ok()) << p1.error().text();
    EXPECT_EQ(p1->size(), 3u);
    // All three packets are already in the pipe, so the reader may have buffered sealed bytes
    // before this switch. That works because decryption happens in readPacket, not while
    // buffering. Both ends have counted one clear packet, so the sealed ones start at sequence
    // number 1.
    r.setReadCipher(newPacketCipher(c.name, mac, false, Key(c.keySize), Key(c.ivSize), Key(macKey)).value());
    auto p2 = r.readPacket();
    ASSERT_TRUE(p2.ok()) << p2.error().text();
    EXPECT_EQ(p2->size(), big.size());
    auto p3 = r.readPacket();
    ASSERT_TRUE(p3.ok()) << p3.error().text();
    EXPECT_EQ(p3->size(), 6u);
  }
}

// Over a message stream, packets that span messages (or an empty message in between) must
// come out the same as those a message holds whole.
TEST(PacketConnTest, ReadsMessagesSplitAnywhere) {
  // These are body sizes; the one-byte head is added to each. So 0 gives a payload of one byte,
  // and the last size reaches the cap exactly. 70000 is more than the 65536-byte chunk, so that
  // packet has to span messages there.
  const size_t sizes[] = {0, 1, 100, 5000, 70000, limits::kMaxPayload - 1};
  for (const auto& c : cipherTable()) {
    auto cipher = [&](bool encrypt) {
      const std::string mac = c.aead ? "" : macTable().front().name;
      return newPacketCipher(c.name, mac, encrypt, Key(c.keySize), Key(c.ivSize),
                             Key(c.aead ? 0 : macTable().front().keySize))
          .value();
    };
    auto out = std::make_shared<MessageStream>();
    PacketConn w(out);
    w.setWriteCipher(cipher(true));
    std::vector<std::vector<uint8_t>> want;
    for (size_t n : sizes) {
      std::vector<uint8_t> body(n);
      // The pattern depends on position and size, so shifted or swapped data shows up: the
      // 100-byte body starts with 100, the 5000-byte one with 136.
      for (size_t i = 0; i < n; i++) body[i] = static_cast<uint8_t>(i * 7 + n);
      const uint8_t head[] = {kMsgIgnore};
      ASSERT_FALSE(w.writePacket(head, body));
      body.insert(body.begin(), kMsgIgnore);
      want.push_back(std::move(body));
    }
    // Message borders made by the writer are discarded here, so the loops below can set their own.
    std::vector<uint8_t> wire;
    for (const auto& m : out->take()) wire.insert(wire.end(), m.begin(), m.end());

    // The last chunk size puts all packets into a single message.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, wire.size()}) {
      for (int skipEmpty = 0; skipEmpty < 2; skipEmpty++) {
      SCOPED_TRACE(std::string(c.name) + ", messages of " + std::to_string(chunk) + " " + std::to_string(skipEmpty));
      auto in = std::make_shared<MessageStream>();
      for (size_t at = 0; at < wire.size(); at += chunk) {
        in->push({wire.begin() + at, wire.begin() + std::min(wire.size(), at + chunk)});
        // Offset 0 is a multiple of 3 and so is every third offset for the fixed chunk sizes, so
        // empty messages fall between and inside packets. The second pass has none.
        if (!skipEmpty && at % 3 == 0) in->push({});
      }
      ASSERT_FALSE(in->close());
      PacketConn r(in);
      r.setReadCipher(cipher(false));
      for (const auto& payload : want) {
        auto got = r.readPacket();
        ASSERT_TRUE(got.ok()) << got.error().text();
        ASSERT_EQ(std::vector<uint8_t>(got->begin(), got->end()), payload);
      }
      // With every packet read and the stream closed, one more read must report an error, not an
      // empty payload.
      EXPECT_FALSE(r.readPacket().ok());
      }
    }
  }
}

TEST(PacketConnTest, RejectsBadFraming) {
  // The length and padding fields are independent of the bytes that follow, so a frame can lie
  // about itself. body leaves out the padding byte: a length of 12 is complete with a body of 11.
  auto frame = [](uint32_t len, uint8_t pad, size_t body) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(len >> 24);
    s[1] = static_cast<char>(len >> 16);
    s[2] = static_cast<char>(len >> 8);
    s[3] = static_cast<char>(len);
    s += static_cast<char>(pad);
    s += std::string(body, 'x');
    return s;
  };
  // The padding cases carry all 16 bytes, so they get past the length checks. The truncated one
  // announces 4 + 28 bytes but holds 15; its error is the bare "EOF" because readPacket passes
  // read errors on without a prefix.
  struct Case {
    std::string name, in, wantErr;
  } cases[] = {
      {"oversized", frame(0x7fffffff, 4, 100), "ssh: invalid packet length 2147483647"},
      {"just above the cap", frame(limits::kMaxPacketLength + 8, 4, 0), "ssh: invalid packet length 262152"},
      {"not a block multiple", frame(13, 4, 12), "ssh: invalid packet length 13"},
      {"too short", frame(4, 4, 3), "ssh: invalid packet length 4"},
      {"padding too small", frame(12, 3, 11), "ssh: invalid padding length"},
      {"padding eats the payload", frame(12, 11, 11), "ssh: invalid padding length"},
      {"truncated", frame(28, 4, 10), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketConn pc(Bytes(c.in));
    auto p = pc.readPacket();
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.wantErr);
  }
}

TEST(PacketConnTest, RefusesPayloadAboveTheCap) {
  auto pipe = std::make_shared<MemoryStream>();
  PacketConn w(pipe);
  std::vector<uint8_t> big(limits::kMaxPayload + 1);
  // The size check comes before sealing and writing, so this fails without sending anything.
  auto err = w.writePacket(big);
  EXPECT_EQ(err.text(), "ssh: packet too large");
}

}  // namespace
}  // namespace kv::ssh
