/*
 * Checks digests, HMAC, random bytes and SecretBytes through their public calls. Digest and HMAC
 * results are compared as lower-case hex with fixed answers, both in one shot and in pieces. The
 * random test has no fixed answer to compare with, so it looks at equality and sizes instead.
 */
#include "lib/crypto/hash.h"

#include <gtest/gtest.h>

#include "lib/crypto/random.h"
#include "lib/crypto/testhex.h"

namespace kv::crypto {
namespace {

using testing::bytes;
using testing::hex;

TEST(HashTest, KnownDigests) {
  struct Case {
    HashAlg alg;
    std::string in, want;
  } cases[] = {
      {HashAlg::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlg::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlg::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlg::kSha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {HashAlg::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d44236"
       "43ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its expected digest.
    SCOPED_TRACE(c.want);
    auto d = digest(c.alg, bytes(c.in));
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ(hex(d.value()), c.want);
  }
}

TEST(HashTest, IncrementalEqualsOneShotAfterReset) {
  Hasher h(HashAlg::kSha256);
  // These bytes must leave no trace: after reset the digest has to be that of "abc" alone.
  ASSERT_FALSE(h.update(bytes("zzz")));
  ASSERT_FALSE(h.reset());
  ASSERT_FALSE(h.update(bytes("a")));
  // Splitting the input as "a" and "bc" must give the same digest as "abc" in one piece.
  ASSERT_FALSE(h.update(bytes("bc")));
  auto d = h.finish();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(hex(d.value()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacTest, Rfc4231Case2AndReuseOfKey) {
  struct Case {
    HashAlg alg;
    std::string want;
  } cases[] = {
      {HashAlg::kSha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HashAlg::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4"
       "a6b4b636e070a38bce737"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Hmac m;
    ASSERT_FALSE(m.init(c.alg, bytes("Jefe")));
    for (int round = 0; round < 2; round++) {  // the second round checks reset() keeps the key
      // In the first round this directly follows init, so reset must also be harmless on a fresh
      // context.
      ASSERT_FALSE(m.reset());
      ASSERT_FALSE(m.update(bytes("what do ya want ")));
      ASSERT_FALSE(m.update(bytes("for nothing?")));
      // size() is 32 for SHA-256 and 64 for SHA-512, matching what finish writes.
      std::vector<uint8_t> out(m.size());
      ASSERT_FALSE(m.finish(out.data()));
      EXPECT_EQ(hex(out), c.want);
    }
  }
}

TEST(RandomTest, FillsAndComparesInConstantTime) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_FALSE(randomBytes(a));
  ASSERT_FALSE(randomBytes(b));
  // Two independent 64-byte draws are equal with probability 2^-512, so a match means the
  // generator did not fill them.
  EXPECT_FALSE(equalConstTime(a, b));
  EXPECT_TRUE(equalConstTime(a, a));
  // The lengths 64 and 10 differ, which gives false before any content is compared.
  EXPECT_FALSE(equalConstTime(a, std::span(a).first(10)));
  SecretBytes s{std::span<const uint8_t>(a)};
  // Shrinking from 64 to 10 takes the path that wipes the 54 dropped bytes; only the new size is
  // checked here.
  s.resize(10);
  EXPECT_EQ(s.size(), 10u);
}

}  // namespace
}  // namespace kv::crypto
