/*
 * Lets two fresh key pairs derive from each other for each algorithm, then feeds in malformed
 * public values and signatures that have to give errors. Keys differ on each run, so the two sides
 * are compared with each other and not with fixed secrets.
 */
#include "lib/crypto/agree.h"

#include <gtest/gtest.h>

#include "lib/crypto/verify.h"

namespace kv::crypto {
namespace {

TEST(AgreeTest, BothSidesDeriveTheSameSecret) {
  for (auto alg : {AgreeAlg::kX25519, AgreeAlg::kP256, AgreeAlg::kP384, AgreeAlg::kP521, AgreeAlg::kDhGroup14}) {
    SCOPED_TRACE(static_cast<int>(alg));
    auto a = KeyAgreement::Generate(alg);
    auto b = KeyAgreement::Generate(alg);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    auto sa = (*a)->derive((*b)->publicKey());
    auto sb = (*b)->derive((*a)->publicKey());
    ASSERT_TRUE(sa.ok()) << sa.error().text();
    ASSERT_TRUE(sb.ok()) << sb.error().text();
    // Two empty secrets would compare equal, so emptiness is ruled out first.
    EXPECT_FALSE(sa->empty());
    EXPECT_TRUE(std::equal(sa->span().begin(), sa->span().end(), sb->span().begin(), sb->span().end()));
  }
}

// The cases may fail at different steps of derive: the 31-byte X25519 value stops at the size
// check, while DH values 0 and 1 lie outside 1 < f < p-1.
TEST(AgreeTest, RejectsInvalidPeerValues) {
  struct Case {
    const char* name;
    AgreeAlg alg;
    std::vector<uint8_t> peer;
  } cases[] = {
      {"x25519 short", AgreeAlg::kX25519, std::vector<uint8_t>(31, 9)},
      {"x25519 zero point", AgreeAlg::kX25519, std::vector<uint8_t>(32, 0)},
      {"p256 not on curve", AgreeAlg::kP256, [] {
         std::vector<uint8_t> v(65, 1);
         // 04 marks an uncompressed point and 65 bytes is the P-256 length, so the form is right
         // and the coordinates are what has to be refused.
         v[0] = 4;
         return v;
       }()},
      {"p256 empty", AgreeAlg::kP256, {}},
      {"dh one", AgreeAlg::kDhGroup14, {1}},
      {"dh zero", AgreeAlg::kDhGroup14, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = KeyAgreement::Generate(c.alg);
    ASSERT_TRUE(a.ok());
    EXPECT_FALSE((*a)->derive(c.peer).ok());
  }
}

TEST(VerifyTest, RejectsGarbage) {
  std::vector<uint8_t> msg{1, 2, 3}, e{1, 0, 1}, one{1};
  // An Error is true when it holds a failure, so EXPECT_TRUE asks for rejection.
  EXPECT_TRUE(verifyEd25519(std::vector<uint8_t>(32, 1), msg, std::vector<uint8_t>(64, 0)));
  EXPECT_TRUE(verifyEd25519(std::vector<uint8_t>(31, 1), msg, std::vector<uint8_t>(64, 0)));
  EXPECT_TRUE(verifyRsa(std::vector<uint8_t>(64, 0xff), e, HashAlg::kSha256, msg, std::vector<uint8_t>(64, 1)));
  EXPECT_TRUE(verifyEcdsa(AgreeAlg::kP256, std::vector<uint8_t>(65, 4), HashAlg::kSha256, msg, one, one));
}

}  // namespace
}  // namespace kv::crypto
