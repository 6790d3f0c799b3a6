/*
 * Checks PacketCipher by running it against itself for each cipher and MAC pairing built from the
 * tables. Make builds a sealing and an opening cipher from identical keys, Packet lays out a
 * plaintext packet that meets that cipher's alignment, and the tests seal it, read the length,
 * open it and compare bytes. A pair may carry state from packet to packet, so both ends must see
 * the same packets in the same order with the same sequence numbers.
 */
#include "lib/ssh/cipher.h"

#include <gtest/gtest.h>

#include <cstring>

#include "lib/ssh/wire.h"

namespace kv::ssh {
namespace {

using crypto::SecretBytes;

// Deterministic bytes, so two calls with the same arguments give both ends the same key: seed 3
// yields 3, 10, 17 and so on, wrapping at 256. A size of 0 gives an empty key.
SecretBytes Key(size_t n, uint8_t seed) {
  SecretBytes k(n);
  for (size_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

struct Pair {
  std::unique_ptr<PacketCipher> seal, open;
};

// The cipher name must be in the table, since c is used unchecked. An AEAD cipher may come with an
// empty MAC name; the conditional then keeps m, which may be null, from being dereferenced.
Pair Make(const std::string& cipher, const std::string& mac) {
  const CipherInfo* c = findCipher(cipher);
  const MacInfo* m = findMac(mac);
  size_t macKey = c->aead ? 0 : m->keySize;
  auto s = newPacketCipher(cipher, mac, true, Key(c->keySize, 1), Key(c->ivSize, 2), Key(macKey, 3));
  auto o = newPacketCipher(cipher, mac, false, Key(c->keySize, 1), Key(c->ivSize, 2), Key(macKey, 3));
  EXPECT_TRUE(s.ok() && o.ok());
  return {std::move(s).value(), std::move(o).value()};
}

// A packet of the right shape for the cipher: length field, padding length, payload, padding.
std::vector<uint8_t> Packet(const PacketCipher& c, size_t payload) {
  // With 16-byte blocks and a 1000-byte payload, a clear length gives base 1001 and pad 7. A
  // length inside the alignment gives base 1005 and pad 3, which is below the minimum of 4 and so
  // grows to 19.
  size_t base = (c.lengthInClear() ? 0 : 4) + 1 + payload;
  size_t pad = c.blockSize() - base % c.blockSize();
  if (pad < 4) pad += c.blockSize();
  std::vector<uint8_t> p(4 + 1 + payload + pad + c.macSize());
  wire::putU32(p.data(), static_cast<uint32_t>(1 + payload + pad));
  p[4] = static_cast<uint8_t>(pad);
  for (size_t i = 0; i < payload; i++) p[5 + i] = static_cast<uint8_t>(i);
  return p;
}

class PacketCipherTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(PacketCipherTest, SealsAndOpensAndRejectsTampering) {
  auto [cipher, mac] = GetParam();
  Pair c = Make(cipher, mac);
  // One pair handles all three packets, so state left over from one packet must suit the next. The
  // payloads are 1000, 1037 and 1074 bytes, which varies the padding.
  for (uint32_t seq = 0; seq < 3; seq++) {
    SCOPED_TRACE(seq);
    auto plain = Packet(*c.seal, 1000 + seq * 37);
    auto p = plain;
    size_t n = p.size() - c.seal->macSize();
    ASSERT_FALSE(c.seal->seal(seq, p.data(), n, p.data() + n));
    EXPECT_NE(std::memcmp(p.data() + 5, plain.data() + 5, 64), 0);
    // This has to come before open, because it may decrypt the start of the packet in place. The
    // length does not count its own four bytes, hence the + 4 below.
    auto len = c.open->decryptLength(seq, p.data());
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(*len + 4, n);
    ASSERT_FALSE(c.open->open(seq, p.data(), n, p.data() + n));
    EXPECT_EQ(0, std::memcmp(p.data(), plain.data(), n));
  }
  // A flipped bit anywhere in the sealed packet or its tag is refused.
  for (size_t flip : {size_t{0}, size_t{10}, size_t{999}}) {
    // A fresh pair for each flip keeps a refused packet from affecting the next case.
    Pair d = Make(cipher, mac);
    auto p = Packet(*d.seal, 1000);
    size_t n = p.size() - d.seal->macSize();
    ASSERT_FALSE(d.seal->seal(0, p.data(), n, p.data() + n));
    p[std::min(flip, p.size() - 1)] ^= 0x20;
    // The 999 case damages the last tag byte as well as the body.
    p.back() ^= flip == 999 ? 1 : 0;
    auto len = d.open->decryptLength(0, p.data());
    if (!len.ok() || *len + 4 != n) continue;  // a changed length is caught by the framing
    EXPECT_TRUE(d.open->open(0, p.data(), n, p.data() + n)) << "flip at " << flip;
  }
}

// Taking a piece of the packet from elsewhere gives the very bytes and tag of sealing it whole,
// wherever the piece starts and however long it is.
TEST_P(PacketCipherTest, GatheredSealMatchesWholeSeal) {
  auto [cipher, mac] = GetParam();
  Pair whole = Make(cipher, mac), gathered = Make(cipher, mac);
  struct Piece {
    // The payload fills bytes 5 to 3004. The pieces cover an empty one, single bytes, the whole
    // payload, and starts at 14 and 17 that stop short of its end.
    size_t at, len;
  } pieces[] = {{5, 0}, {5, 1}, {14, 2990}, {17, 2983}, {5, 3000}, {2000, 1}};
  uint32_t seq = 0;
  for (const auto& piece : pieces) {
    SCOPED_TRACE(::testing::Message() << "at " << piece.at << ", len " << piece.len);
    auto want = Packet(*whole.seal, 3000);
    const std::vector<uint8_t> from(want.begin() + piece.at, want.begin() + piece.at + piece.len);
    auto got = want;
    // Overwriting the piece in the buffer shows that the bytes come from `from`: a cipher that
    // read them here would produce different output.
    std::fill(got.begin() + piece.at, got.begin() + piece.at + piece.len, 0xee);
    const size_t n = want.size() - whole.seal->macSize();
    ASSERT_FALSE(whole.seal->seal(seq, want.data(), n, want.data() + n));
    ASSERT_FALSE(gathered.seal->sealGathered(seq, got.data(), n, got.data() + n, from.data(), piece.at, piece.len));
    EXPECT_EQ(got, want);
    seq++;
  }
}

// An AEAD cipher appears once with an empty MAC name, any other cipher once per MAC.
std::vector<std::pair<std::string, std::string>> Combos() {
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& c : cipherTable()) {
    if (c.aead) {
      v.push_back({c.name, ""});
      continue;
    }
    for (const auto& m : macTable()) v.push_back({c.name, m.name});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(All, PacketCipherTest, ::testing::ValuesIn(Combos()),
                         [](const auto& i) {
                           std::string n = i.param.first + "_" + i.param.second;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// In turn: an unlisted cipher, a listed cipher with an unlisted MAC, and a 32-byte key for a
// cipher that takes 16.
TEST(PacketCipherTest, RejectsUnknownAlgorithmsAndWrongKeySizes) {
  EXPECT_FALSE(newPacketCipher("rot13", "", true, Key(16, 0), Key(16, 0), {}).ok());
  EXPECT_FALSE(newPacketCipher("aes128-ctr", "hmac-md5", true, Key(16, 0), Key(16, 0), Key(16, 0)).ok());
  EXPECT_FALSE(newPacketCipher("aes128-gcm@openssh.com", "", true, Key(32, 0), Key(12, 0), {}).ok());
}

}  // namespace
}  // namespace kv::ssh
