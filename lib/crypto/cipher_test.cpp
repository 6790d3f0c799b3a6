/*
 * Checks Cipher and Poly1305 against fixed known answers. Each Cipher is set up with init and then
 * fed through update, with the same buffer as input and output. The GCM test then ends a message
 * with finishSeal or finishOpen. An Error tests true when a call failed, so ASSERT_FALSE on a call
 * means it succeeded.
 */
#include "lib/crypto/cipher.h"

#include <gtest/gtest.h>

#include "lib/crypto/testhex.h"

namespace kv::crypto {
namespace {

using testing::bytes;
using testing::hex;
using testing::unhex;

TEST(CipherTest, AesCtrSp80038aVector) {
  Cipher c;
  ASSERT_FALSE(c.init(CipherAlg::kAes128Ctr, true, unhex("2b7e151628aed2a6abf7158809cf4f3c"),
                      unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")));
  auto p = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // Two updates must continue the counter stream.
  ASSERT_FALSE(c.update(p.data(), p.data(), 16));
  // The second block must use the next counter value; restarting the stream here would change the
  // last 16 bytes of the expected text.
  ASSERT_FALSE(c.update(p.data() + 16, p.data() + 16, 16));
  EXPECT_EQ(hex(p), "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff");
}

TEST(CipherTest, AesGcmSealOpenAndTamper) {
  std::vector<uint8_t> key(16, 0), iv(12, 0), p(16, 0), tag(16);
  Cipher enc, dec;
  ASSERT_FALSE(enc.init(CipherAlg::kAes128Gcm, true, key, iv));
  ASSERT_FALSE(enc.update(p.data(), p.data(), p.size()));
  ASSERT_FALSE(enc.finishSeal(tag.data()));
  EXPECT_EQ(hex(p), "0388dace60b6a392f328c2b971b2fe78");
  EXPECT_EQ(hex(tag), "ab6e47d42cec13bdf53a67b21257bddf");

  ASSERT_FALSE(dec.init(CipherAlg::kAes128Gcm, false, key, iv));
  // Decrypts a copy, because p must keep the ciphertext for the tampering step below.
  auto c = p;
  ASSERT_FALSE(dec.update(c.data(), c.data(), c.size()));
  EXPECT_FALSE(dec.finishOpen(tag.data()));
  EXPECT_EQ(hex(c), std::string(32, '0'));

  // A new setIv starts another message on the same decryptor without giving the key again.
  ASSERT_FALSE(dec.setIv(iv));
  // One flipped ciphertext bit still passes update; the mismatch only shows when finishOpen checks
  // the tag.
  p[3] ^= 1;
  ASSERT_FALSE(dec.update(p.data(), p.data(), p.size()));
  EXPECT_TRUE(dec.finishOpen(tag.data()));
}

TEST(CipherTest, ChaCha20Rfc8439Vector) {
  std::vector<uint8_t> key;
  for (int i = 0; i < 32; i++) key.push_back(static_cast<uint8_t>(i));
  // 32-bit little-endian block counter 1, then the 96-bit nonce.
  auto iv = unhex("01000000000000000000004a00000000");
  auto p = bytes("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                 "sunscreen would be it.");
  Cipher c;
  ASSERT_FALSE(c.init(CipherAlg::kChaCha20, true, key, iv));
  ASSERT_FALSE(c.update(p.data(), p.data(), p.size()));
  // Compares the first 32 bytes, which are 64 hex digits.
  EXPECT_EQ(hex(p).substr(0, 64), "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b");
}

TEST(CipherTest, Poly1305Rfc8439Vector) {
  Poly1305 p;
  uint8_t tag[16];
  ASSERT_FALSE(p.compute(unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                         bytes("Cryptographic Forum Research Group"), tag));
  EXPECT_EQ(hex(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9");
}

TEST(CipherTest, RejectsWrongKeySize) {
  Cipher c;
  // AES-256 needs a 32-byte key, so 16 bytes must be refused by init itself.
  EXPECT_TRUE(c.init(CipherAlg::kAes256Gcm, true, std::vector<uint8_t>(16), std::vector<uint8_t>(12)));
}

}  // namespace
}  // namespace kv::crypto
