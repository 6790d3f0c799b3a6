// The client against OpenSSH's sshd: every algorithm, authentication, requests, SFTP, re-keying.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/ssh/sftp.h"
#include "tests/ssh/e2e_helpers.h"
#include "tests/support/sshd.h"

namespace kv::ssh {
namespace {

using kv::testing::Sshd;
using namespace testing;

// One sshd serves all tests of a suite through the static sshd_, while each test dials its own
// connection. Derived fixtures inherit the suite hooks, so each suite starts a server and stops it
// again before the next one uses the same pointer.
class SshdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves sshd_ null, which makes SetUp() skip the tests instead of failing them.
    if (!Sshd::Available()) return;
    auto s = Sshd::Start();
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The static raw pointer takes over ownership; TearDownTestSuite() deletes it and sets it back
    // to null for the next suite.
    sshd_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (!sshd_) GTEST_SKIP() << "sshd not available (needs root and openssh-server)";
  }
  static ClientConfig config() {
    ClientConfig c;
    c.user = Sshd::kUser;
    c.password = [] { return std::string(Sshd::kPassword); };
    c.clientVersion = "SSH-2.0-kivet_test";
    return c;
  }
  // A function that returns a value cannot use ASSERT, so a failure is recorded here and null
  // comes back; callers must check the pointer before using it.
  std::shared_ptr<Connection> dial(const ClientConfig& c) {
    auto conn = Dial(sshd_->port(), c);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return conn.ok() ? *conn : nullptr;
  }
  static Sshd* sshd_;
};
Sshd* SshdTest::sshd_ = nullptr;

// A row fills only the lists it is about and leaves the others empty. name becomes part of the
// test's name and must be unique.
struct AlgCase {
  std::string name;
  std::vector<std::string> kex, hostKey, cipher, mac;
  std::string keyType;  // expected type in the host key blob, when hostKey is set
};

class SshdAlgorithmTest : public SshdTest, public ::testing::WithParamInterface<AlgCase> {};

TEST_P(SshdAlgorithmTest, HandshakesAndCarriesData) {
  const auto& c = GetParam();
  auto cfg = config();
  cfg.kexAlgorithms = c.kex;
  cfg.hostKeyAlgorithms = c.hostKey;
  cfg.ciphers = c.cipher;
  cfg.macs = c.mac;
  std::string seenType;
  // An SSH host key blob starts with a string naming its type, so the first field is enough. The
  // empty Error accepts whatever key was sent.
  cfg.hostKeyCallback = [&](const std::string&, const std::string&, const Bytes& key) {
    wire::Reader r(key);
    auto t = r.string();
    if (t) seenType = std::string(wire::asText(*t));
    return Error();
  };
  auto conn = dial(cfg);
  ASSERT_TRUE(conn);
  if (!c.keyType.empty()) {
    EXPECT_EQ(seenType, c.keyType);
  }
  // The session id is the hash of the first key exchange: 32 bytes with SHA-256, more with SHA-384
  // or SHA-512, hence a lower bound.
  EXPECT_EQ(conn->sessionId().size() >= 32, true);
  // A round trip with enough data for several packets each way.
  auto ch = Exec(*conn, "cat");
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  Bytes data = Pattern(300000);
  // Written beside the read, as cat sends data back while more goes in. closeWrite() gives cat its
  // end of input; without it ReadAll() would not return.
  std::thread writer([&] {
    auto w = (*ch)->write(data.data(), data.size());
    EXPECT_TRUE(w.ok()) << w.error().text();
    EXPECT_FALSE((*ch)->closeWrite());
  });
  std::string got = ReadAll(**ch);
  writer.join();
  EXPECT_EQ(got, S(data));
  // A re-key started by us, then more traffic.
  ASSERT_FALSE(conn->rekey());
  auto ch2 = Exec(*conn, "echo done");
  ASSERT_TRUE(ch2.ok()) << ch2.error().text();
  EXPECT_EQ(ReadAll(**ch2), "done\n");
  // The handshake and our re-key make two; the server may add its own, so this is no exact count.
  EXPECT_GE(conn->keyExchanges(), 2u);
}

std::vector<AlgCase> algCases() {
  std::vector<AlgCase> v;
  for (std::string k : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                        "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"})
    v.push_back({"kex_" + k, {k}, {}, {}, {}, ""});
  // Pairs the signature algorithm with the type expected in the key blob. They differ for RSA:
  // rsa-sha2-256 and rsa-sha2-512 change only the hash of the signature, and the key still calls
  // itself ssh-rsa.
  for (auto [h, t] : std::vector<std::pair<std::string, std::string>>{{"ssh-ed25519", "ssh-ed25519"},
                                                                       {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
                                                                       {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
                                                                       {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
                                                                       {"rsa-sha2-256", "ssh-rsa"},
                                                                       {"rsa-sha2-512", "ssh-rsa"},
                                                                       {"ssh-rsa", "ssh-rsa"}})
    v.push_back({"hostkey_" + h, {}, {h}, {}, {}, t});
  // These ciphers authenticate packets themselves, so no MAC is named. The CTR ciphers below have
  // no such check and are paired with each MAC, 3 times 4 rows.
  for (std::string c : {"chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes256-gcm@openssh.com"})
    v.push_back({"cipher_" + c, {}, {}, {c}, {}, ""});
  for (std::string c : {"aes128-ctr", "aes192-ctr", "aes256-ctr"})
    for (std::string m : {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
                          "hmac-sha2-512-etm@openssh.com"})
      v.push_back({"cipher_" + c + "_" + m, {}, {}, {c}, {m}, ""});
  return v;
}

INSTANTIATE_TEST_SUITE_P(All, SshdAlgorithmTest, ::testing::ValuesIn(algCases()),
                         [](const ::testing::TestParamInfo<AlgCase>& i) {
                           std::string n = i.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST_F(SshdTest, WrongPasswordIsRefused) {
  auto cfg = config();
  cfg.password = [] { return std::string("not the password"); };
  // Calls Dial() directly, because the fixture's dial() would record the wanted failure as a test
  // failure.
  auto conn = Dial(sshd_->port(), cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().text().find("unable to authenticate"), std::string::npos) << conn.error().text();
}

TEST_F(SshdTest, HostKeyRefusedByCallback) {
  auto cfg = config();
  cfg.hostKeyCallback = [](const std::string&, const std::string&, const Bytes&) {
    return Error("invalid fingerprint (00:11)");
  };
  auto conn = Dial(sshd_->port(), cfg);
  ASSERT_FALSE(conn.ok());
  // The callback's text reaches the caller unchanged behind the handshake prefix.
  EXPECT_EQ(conn.error().text(), "ssh: handshake failed: invalid fingerprint (00:11)");
}

TEST_F(SshdTest, UnknownGlobalRequestIsRefusedAndConnectionLives) {
  auto conn = dial(config());
  ASSERT_TRUE(conn);
  auto r = conn->sendRequest("no-such-request@kivet", true, B("\x01\x02"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // A refusal is still an answer: r.ok() is true and only r->ok is false.
  EXPECT_FALSE(r->ok);
  auto ch = Exec(*conn, "echo alive");
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ReadAll(**ch), "alive\n");
}

TEST_F(SshdTest, ExecGivesStdoutStderrAndExitStatus) {
  auto conn = dial(config());
  ASSERT_TRUE(conn);
  auto ch = Exec(*conn, "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(ch.ok());
  std::string err;
  // Passing true reads stderr. Both streams are read at once, since in SSH they share the
  // channel's window and one left unread can stall the other.
  std::thread t([&] { err = ReadAll(**ch, true); });
  EXPECT_EQ(ReadAll(**ch), "out\n");
  t.join();
  EXPECT_EQ(err, "err\n");
  // exit-status comes before CLOSE; wait for the close to be sure it was seen.
  for (int i = 0; i < 100 && (*ch)->exitStatus() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // exitStatus() is negative until the status arrives; the loop above allows about one second for
  // it.
  EXPECT_EQ((*ch)->exitStatus(), 3);
}

class SftpTest : public SshdTest {
 protected:
  std::string writeFile(const std::string& name, const Bytes& content) {
    std::string path = sshd_->dir() + "/" + name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                static_cast<std::streamsize>(content.size()));
    return path;
  }
  // Opens a new SFTP client on the given connection for each call and passes the first error on,
  // so tests can check its text. The file is closed before the client that serves it.
  static Result<Bytes> fetch(Connection& conn, const std::string& path) {
    auto sftp = NewSftpClient(conn);
    if (!sftp) return sftp.error();
    auto f = (*sftp)->openRead(path);
    if (!f) return f.error();
    Bytes got;
    auto n = (*f)->readAll([&](const uint8_t* p, size_t len) {
      got.insert(got.end(), p, p + len);
      return Error();
    });
    if (!n) return n.error();
    EXPECT_EQ(*n, got.size());
    if (auto err = (*f)->close()) return err;
    if (auto err = (*sftp)->close()) return err;
    return got;
  }
};

TEST_F(SftpTest, ReadsFilesOfEverySize) {
  auto conn = dial(config());
  ASSERT_TRUE(conn);
  // Covers an empty file, a single byte, a full 32768-byte block and a long transfer. 100001 is
  // three such blocks plus 1697 bytes, so its end falls inside a block.
  for (size_t size : {size_t{0}, size_t{1}, size_t{32768}, size_t{100001}, size_t{20} << 20}) {
    SCOPED_TRACE(size);
    Bytes content = Pattern(size, static_cast<uint32_t>(size));
    auto got = fetch(*conn, writeFile("f" + std::to_string(size), content));
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == content);
  }
}

TEST_F(SftpTest, MissingFileCarriesServerMessage) {
  auto conn = dial(config());
  ASSERT_TRUE(conn);
  auto got = fetch(*conn, sshd_->dir() + "/does-not-exist");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "sftp: No such file (SSH_FX_NO_SUCH_FILE)");
}

TEST_F(SftpTest, ServerRekeysDuringTransfer) {
  // A server of its own, as the limit must not affect the one the suite shares. For the same
  // reason the file goes into this server's directory and not through writeFile(), which uses
  // sshd_.
  auto rekeying = Sshd::Start({"RekeyLimit 256K"});
  ASSERT_TRUE(rekeying.ok()) << rekeying.error().text();
  auto conn = Dial((*rekeying)->port(), config());
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  Bytes content = Pattern(8 << 20, 7);
  std::string path = (*rekeying)->dir() + "/big";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
  auto got = fetch(**conn, path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(*got == content);
  // 8 MiB holds the 256 KiB limit 32 times. The bound is far lower because the server picks the
  // moment of each exchange.
  EXPECT_GE((*conn)->keyExchanges(), 4u);
}

TEST_F(SshdTest, ClientRekeysOnItsByteThreshold) {
  auto cfg = config();
  // 8000000 bytes pass this 1 MiB threshold seven times, well above the count asked for below.
  cfg.rekeyBytes = 1 << 20;
  auto conn = dial(cfg);
  ASSERT_TRUE(conn);
  auto ch = Exec(*conn, "head -c 8000000 /dev/zero");
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ(ReadAll(**ch).size(), 8000000u);
  EXPECT_GE(conn->keyExchanges(), 3u);  // the first one and at least two started by the threshold
}

TEST_F(SshdTest, CloseUnblocksReaderAndWait) {
  auto conn = dial(config());
  ASSERT_TRUE(conn);
  auto ch = Exec(*conn, "sleep 30");
  ASSERT_TRUE(ch.ok());
  // The close may come before the read starts or while it waits; both must give the same error.
  // sleep prints nothing, so for its 30 seconds only the close can end the read.
  std::thread t([&] { EXPECT_FALSE(conn->close()); });
  uint8_t b[16];
  auto r = (*ch)->read(b, sizeof b);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().ends_with("use of closed network connection")) << r.error().text();
  // Called after the close has finished, wait() must still return, with the reason the connection
  // ended.
  Error w = conn->wait();
  EXPECT_TRUE(w.text().ends_with("use of closed network connection")) << w.text();
}

}  // namespace
}  // namespace kv::ssh
