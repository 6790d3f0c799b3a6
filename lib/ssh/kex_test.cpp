/*
 * Tests negotiation, key derivation and the client's first key-exchange message without a network
 * or a peer. Init builds KEXINIT messages that differ in their kex and cipher lists, so a
 * negotiation result can be traced to those two.
 */
#include "lib/ssh/kex.h"

#include <gtest/gtest.h>

namespace kv::ssh {
namespace {

MsgKexInit Init(std::vector<std::string> kex, std::vector<std::string> cipher) {
  MsgKexInit k;
  k.lists[MsgKexInit::kKex] = std::move(kex);
  k.lists[MsgKexInit::kHostKey] = {"ssh-ed25519"};
  // The right-hand assignment takes the moved vector and the left one copies it, so both
  // directions hold the same list.
  k.lists[MsgKexInit::kCipherCS] = k.lists[MsgKexInit::kCipherSC] = std::move(cipher);
  k.lists[MsgKexInit::kMacCS] = k.lists[MsgKexInit::kMacSC] = {"hmac-sha2-256"};
  k.lists[MsgKexInit::kCompCS] = k.lists[MsgKexInit::kCompSC] = {"none"};
  return k;
}

TEST(NegotiateTest, PicksTheClientsFirstCommonName) {
  // The server lists the same names in reverse, which shows that the client's order decides. The
  // strict-kex markers differ between the sides and cannot match each other.
  auto a = negotiate(Init({"curve25519-sha256", "ecdh-sha2-nistp256", kStrictKexClient}, {"aes128-ctr", "aes256-ctr"}),
                     Init({"ecdh-sha2-nistp256", "curve25519-sha256", kStrictKexServer}, {"aes256-ctr", "aes128-ctr"}));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->kex, "curve25519-sha256");
  EXPECT_EQ(a->cipherCS, "aes128-ctr");
}

TEST(NegotiateTest, ReportsWhatHasNoCommonName) {
  auto a = negotiate(Init({"curve25519-sha256"}, {"aes128-ctr"}), Init({"sntrup"}, {"aes128-ctr"}));
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "ssh: no common algorithm for key exchange; server offered: [sntrup]");
}

TEST(DeriveKeyTest, ExtendsByRehashing) {
  crypto::SecretBytes k(33);
  std::vector<uint8_t> h(32, 1), sid(32, 2);
  auto short_ = deriveKey(crypto::HashAlg::kSha256, k, h, 'C', sid, 16);
  auto long_ = deriveKey(crypto::HashAlg::kSha256, k, h, 'C', sid, 64);
  auto other = deriveKey(crypto::HashAlg::kSha256, k, h, 'D', sid, 16);
  ASSERT_TRUE(short_.ok() && long_.ok() && other.ok());
  EXPECT_EQ(long_->size(), 64u);
  // The 16-byte key must be a prefix of the 64-byte one, which takes two SHA-256 blocks.
  EXPECT_TRUE(std::equal(short_->span().begin(), short_->span().end(), long_->span().begin()));
  EXPECT_FALSE(std::equal(short_->span().begin(), short_->span().end(), other->span().begin()));
}

TEST(KexRunTest, EveryMethodMakesAnInitMessage) {
  for (const auto& m : kexMethods()) {
    SCOPED_TRACE(m.name);
    auto run = KexRun::Start(m);
    ASSERT_TRUE(run.ok()) << run.error().text();
    auto msg = run->initMessage();
    EXPECT_EQ(msg[0], kMsgKexEcdhInit);
    // The shortest message is X25519's: 1 type byte, 4 length bytes and a 32-byte key, 37 in all.
    EXPECT_GT(msg.size(), 32u);
  }
}

}  // namespace
}  // namespace kv::ssh
