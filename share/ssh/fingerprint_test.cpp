/*
 * Pins down the fingerprint's exact text and the prefix rule of the host-key check. A fixed key
 * blob makes the results repeatable, and the accepted and refused settings are derived from its
 * own fingerprint.
 */
#include "share/ssh/fingerprint.h"

#include <gtest/gtest.h>

#include "share/conn_ws/ws_test_peer.h"

namespace kivet {
namespace {

// An ssh-ed25519 key blob: string "ssh-ed25519", string of 32 key bytes.
std::vector<uint8_t> ed25519Blob() {
  // SSH strings carry a four-byte big-endian length first: 11 for the name, then 32 for the key
  // bytes.
  std::vector<uint8_t> b = {0, 0, 0, 11};
  for (char c : std::string("ssh-ed25519")) b.push_back(static_cast<uint8_t>(c));
  b.insert(b.end(), {0, 0, 0, 32});
  for (int i = 0; i < 32; i++) b.push_back(static_cast<uint8_t>(i));
  return b;
}

TEST(FingerprintTest, IsColonSeparatedLowerCaseMD5) {
  // The well-known MD5 of empty input, which shows that an empty blob is hashed and not treated as
  // a failure.
  EXPECT_EQ(FingerprintKey({}), "d4:1d:8c:d9:8f:00:b2:04:e9:80:09:98:ec:f8:42:7e");
  const std::string fp = FingerprintKey(ed25519Blob());
  // 16 pairs of two digits plus 15 colons make 47, with the colons at indexes 2, 5, 8 and so on.
  EXPECT_EQ(fp.size(), 47u);
  for (size_t i = 0; i < fp.size(); i++) {
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(fp[i])) || (fp[i] >= 'a' && fp[i] <= 'f')) << fp;
    }
  }
}

TEST(FingerprintTest, VerifyServerMatchesPrefixes) {
  const auto key = ed25519Blob();
  const std::string fp = FingerprintKey(key);
  std::string upper = fp;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong = fp;
  // Picks a digit that surely differs from the real one, whatever the hash starts with.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const struct {
    const char* name;
    std::string configured;
    bool accepted;
  } cases[] = {
      {"empty accepts any key", "", true},
      {"full fingerprint", fp, true},
      {"first five pairs", fp.substr(0, 14), true},
      {"differs in case", upper, false},
      {"wrong first digit", wrong, false},
      {"longer than the fingerprint", fp + ":00", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeer::LogCapture log;
    auto err = VerifyServer(tc.configured, key, log.logger());
    if (tc.accepted) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_TRUE(log.contains("Server's full fingerprint " + fp)) << log.all();
    } else {
      EXPECT_EQ(err.text(), "invalid fingerprint (" + fp + ")");
      // A refused key must not leave the line that reports acceptance.
      EXPECT_FALSE(log.contains("Server's full fingerprint"));
    }
  }
}

}  // namespace
}  // namespace kivet
