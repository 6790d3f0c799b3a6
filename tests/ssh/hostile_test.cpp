// Bad input from the server side: scripted byte streams where no real peer would misbehave,
// and a tampering proxy in front of sshd for wrong MACs and bad exchange-hash signatures.
// Every case must end with a clear error, without a crash or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/ssh/e2e_helpers.h"
#include "tests/support/sshd.h"
#include "tests/support/tcp_stream.h"

namespace kv::ssh {
namespace {

using kv::testing::DialTcp;
using kv::testing::Sshd;
using kv::testing::TcpListener;
using kv::testing::TcpStream;
using namespace testing;

// Puts the SSH client in front of servers that send malformed bytes, fall silent or have their
// traffic altered on the way, and checks the error it ends with. Scripted servers cover what can
// be sent without real keys. For signatures and MACs a proxy sits before a genuine sshd and
// changes a single byte from server to client. Each server or proxy handles one client on its own
// thread, so each case builds a new one. Waits on the handshake have a time limit, as a hang is
// one of the failures looked for.
ClientConfig Config() {
  ClientConfig c;
  c.user = Sshd::kUser;
  c.password = [] { return std::string(Sshd::kPassword); };
  c.clientVersion = "SSH-2.0-kivet_test";
  return c;
}

// Connects with a time limit so that a hang fails the test instead of stalling it.
Result<std::shared_ptr<Connection>> DialWithin(uint16_t port, const ClientConfig& cfg) {
  // Captured by value, so the task does not depend on this function's variables.
  auto f = std::async(std::launch::async, [=] { return Dial(port, cfg); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "handshake hangs";
    // Returning is no way out here: the destructor of a future from std::async waits for its task,
    // so a hung handshake would hang the test as well.
    std::abort();
  }
  return f.get();
}

// Accepts one client, sends script after the client's identification, then either closes
// or keeps the socket open until the client goes.
class ScriptedServer {
 public:
  // The listener exists before the thread starts, so port() is valid and a client can connect as
  // soon as the constructor returns. The script is written right after the accept, without reading
  // anything first.
  ScriptedServer(std::string script, bool hold) {
    auto l = TcpListener::Listen();
    EXPECT_TRUE(l.ok());
    listener_ = std::move(l).value();
    thread_ = std::jthread([this, script = std::move(script), hold] {
      auto c = listener_->accept();
      if (!c) return;
      (void)(*c)->write(reinterpret_cast<const uint8_t*>(script.data()), script.size());
      uint8_t buf[4096];
      // Input is read and dropped until the client closes. Without hold the loop is skipped and
      // the client meets the end of the stream after the script.
      while (hold && (*c)->read(buf, sizeof buf).ok()) {
      }
      (void)(*c)->close();
    });
  }
  // Closing the listener releases a thread still waiting in accept; otherwise the join that
  // follows would not finish.
  ~ScriptedServer() { listener_->close(); }
  uint16_t port() const { return listener_->port(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  // Declared after listener_, so it is joined before the listener it uses is destroyed.
  std::jthread thread_;
};

// Writes len in big-endian order, so 1020 becomes 00 00 03 fc. It need not match the size of rest,
// which is how truncated packets are made.
std::string Frame(uint32_t len, const std::string& rest) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(len >> (24 - 8 * i));
  return s + rest;
}

TEST(HostileServerTest, MalformedStreamsEndTheHandshakeWithAClearError) {
  const std::string ident = "SSH-2.0-hostile\r\n";
  // In the frames of length 12 the first byte gives 6 bytes of padding, which leaves a payload of
  // 12 - 1 - 6 = 5 bytes: the message type and four p's. With type 0x14 that is a KEXINIT too
  // short for its 16-byte cookie, hence the truncated error. The garbage case fails earlier, as
  // its first four bytes are read as the length 0xdeadbeef.
  struct Case {
    std::string name, script;
    bool hold;
    std::string want;  // prefix of the error text; "EOF" also takes a write failing on the closed socket
  } cases[] = {
      {"garbage after identification", ident + std::string("\xde\xad\xbe\xef garbage garbage garbage"), true,
       "ssh: invalid packet length"},
      {"oversized packet", ident + Frame(1 << 20, std::string(64, 'x')), true, "ssh: invalid packet length 1048576"},
      {"truncated packet", ident + Frame(1020, std::string(100, 'x')), false, "EOF"},
      {"first packet not KEXINIT", ident + Frame(12, std::string("\x06\x50") + std::string(10, 'p')), true,
       "ssh: expected key exchange init from the server"},
      {"malformed KEXINIT", ident + Frame(12, std::string("\x06\x14") + std::string(10, 'p')), true,
       "ssh: truncated"},
      {"closed after identification", ident, false, "EOF"},
      {"no identification at all", std::string(70000, 'z'), true, "ssh: no identification line from the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script, c.hold);
    auto conn = DialWithin(server.port(), Config());
    ASSERT_FALSE(conn.ok());
    const std::string& got = conn.error().text();
    EXPECT_TRUE(got.starts_with(c.want) || (c.want == "EOF" && got.starts_with("write tcp: "))) << got;
  }
}

// A server that stops answering in any phase holds the handshake only until its context ends.
TEST(HostileServerTest, EndingTheContextEndsTheHandshakeInAnyPhase) {
  const std::string ident = "SSH-2.0-hostile\r\n";
  const struct {
    const char* name;
    std::string script;
  } phases[] = {
      {"no identification", ""},
      {"identification, then nothing", ident},
      {"half a packet", ident + Frame(1020, std::string(100, 'x'))},
  };
  for (const auto& p : phases) {
    for (bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(p.name) + (cancel ? ", cancelled" : ", deadline"));
      // Held open, so the server does not end the connection and only the context can stop the
      // handshake.
      ScriptedServer server(p.script, true);
      // Dialled before the context is made, so the 200 ms cover the handshake and not the TCP
      // connect.
      auto stream = DialTcp("127.0.0.1", server.port());
      ASSERT_TRUE(stream.ok());
      auto ctx = cancel ? Context::WithCancel(Context::Background())
                        : Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
      // In the deadline case this thread only sleeps, and the context runs out by itself.
      std::jthread canceler([ctx, cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (cancel) ctx->cancel();
      });
      auto f = std::async(std::launch::async, [&] { return Connect(*stream, Config(), ctx); });
      ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "handshake ignores its context";
      auto conn = f.get();
      ASSERT_FALSE(conn.ok());
      EXPECT_TRUE(conn.error().is(cancel ? ErrorKind::kCanceled : ErrorKind::kDeadline)) << conn.error().text();
      EXPECT_TRUE(conn.error().text().starts_with("ssh: handshake: context ")) << conn.error().text();
    }
  }
}

// Forwards one client to sshd; the server-to-client direction goes through tamper.
class TamperingProxy {
 public:
  using Tamper = std::function<void(TcpStream& from, TcpStream& to)>;
  TamperingProxy(uint16_t target, Tamper tamper) {
    auto l = TcpListener::Listen();
    EXPECT_TRUE(l.ok());
    listener_ = std::move(l).value();
    thread_ = std::jthread([this, target, tamper = std::move(tamper)] {
      auto client = listener_->accept();
      if (!client) return;
      auto server = DialTcp("127.0.0.1", target);
      if (!server) return;
      // Handles client to server unchanged while this thread runs tamper. Once tamper returns,
      // closing both streams ends a blocked read here, and the thread is joined before the streams
      // are destroyed.
      std::jthread up([&] { copy(**client, **server); });
      tamper(**server, **client);
      (void)(*client)->close();
      (void)(*server)->close();
    });
  }
  ~TamperingProxy() { listener_->close(); }
  uint16_t port() const { return listener_->port(); }

  // Closes both ends when either fails, so the copy running in the other direction stops too.
  static void copy(TcpStream& from, TcpStream& to) {
    uint8_t buf[65536];
    while (true) {
      auto n = from.read(buf, sizeof buf);
      if (!n || !to.write(buf, *n).ok()) break;
    }
    (void)to.close();
    (void)from.close();
  }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::jthread thread_;
};

// One read may return fewer bytes than asked, so it repeats until n have arrived. False means the
// stream ended first, perhaps with part of p already filled; n of 0 succeeds without reading.
bool ReadFull(TcpStream& s, uint8_t* p, size_t n) {
  while (n > 0) {
    auto got = s.read(p, n);
    if (!got) return false;
    p += *got;
    n -= *got;
  }
  return true;
}

class TamperTest : public ::testing::Test {
 protected:
  // Each test gets its own sshd. The skip returns from here, so sshd_ stays null and the test body
  // does not run.
  void SetUp() override {
    if (!Sshd::Available()) GTEST_SKIP() << "sshd not available";
    auto s = Sshd::Start();
    ASSERT_TRUE(s.ok()) << s.error().text();
    sshd_ = std::move(s).value();
  }
  std::unique_ptr<Sshd> sshd_;
};

TEST_F(TamperTest, BadExchangeHashSignatureIsRefused) {
  // The initial exchange is in the clear: flip the last byte of the signature in the reply.
  TamperingProxy proxy(sshd_->port(), [](TcpStream& from, TcpStream& to) {
    std::string ident;
    uint8_t c;
    // Read byte by byte so that nothing of the first packet is consumed along with the
    // identification line.
    while (ReadFull(from, &c, 1)) {
      ident += static_cast<char>(c);
      if (c == '\n' && ident.rfind("SSH-", 0) == 0) break;
    }
    if (!to.write(reinterpret_cast<const uint8_t*>(ident.data()), ident.size())) return;
    while (true) {
      uint8_t len[4];
      if (!ReadFull(from, len, 4)) return;
      // n leaves out the four length bytes, so a whole packet is 4 + n bytes: the length, the
      // padding length in p[4], the payload from p[5] on, then the padding.
      uint32_t n = wire::getU32(len);
      if (n > 100000) return;
      std::vector<uint8_t> p(4 + n);
      std::copy(len, len + 4, p.begin());
      if (!ReadFull(from, p.data() + 4, n)) return;
      // With n = 188 and 8 bytes of padding the index is 4 + 188 - 8 - 1 = 183, the end of a
      // 179-byte payload that starts at 5. A flip in the padding would leave the signature intact.
      if (p[5] == 31) p[4 + n - p[4] - 1] ^= 1;  // last payload byte: inside the signature
      if (!to.write(p.data(), p.size())) return;
      // The one change is made, and encryption starts soon after this reply, so the rest is passed
      // on as raw bytes.
      if (p[5] == 31) break;
    }
    TamperingProxy::copy(from, to);
  });
  auto cfg = Config();
  // Fixed to one algorithm so that the form of the signature does not depend on negotiation.
  cfg.hostKeyAlgorithms = {"ssh-ed25519"};
  auto conn = DialWithin(proxy.port(), cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().text().starts_with("ssh: host key signature: signature verification failed"))
      << conn.error().text();
}

TEST_F(TamperTest, WrongMacEndsTheConnection) {
  // The first two ciphers authenticate their packets themselves; the MAC configured below comes
  // into play with aes128-ctr.
  for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    // Flip one byte well after the handshake, in the middle of the bulk data.
    TamperingProxy proxy(sshd_->port(), [](TcpStream& from, TcpStream& to) {
      uint8_t buf[16384];
      uint64_t seen = 0;
      const uint64_t flipAt = 400000;
      while (true) {
        auto n = from.read(buf, sizeof buf);
        if (!n) break;
        // True for exactly one chunk, as seen only grows. With seen at 393216 and 16384 bytes
        // read, the chunk reaches 409600 and the byte changed is buf[6784].
        if (seen <= flipAt && flipAt < seen + *n) buf[flipAt - seen] ^= 0x04;
        seen += *n;
        if (!to.write(buf, *n)) break;
      }
      (void)to.close();
    });
    auto cfg = Config();
    cfg.ciphers = {cipher};
    cfg.macs = {"hmac-sha2-256-etm@openssh.com"};
    auto conn = DialWithin(proxy.port(), cfg);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // 4000000 bytes of output put the flip at 400000 well inside the bulk data.
    auto ch = Exec(**conn, "head -c 4000000 /dev/zero");
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    uint8_t buf[65536];
    // The data itself does not matter; reading goes on until the damaged packet breaks the
    // connection, and wait() then tells why.
    while ((*ch)->read(buf, sizeof buf).ok()) {
    }
    Error why = (*conn)->wait();
    // Where the flipped byte falls in a packet is not fixed. If it hits the length field, the
    // length check may refuse the packet before its MAC is looked at, so both errors count.
    EXPECT_TRUE(why.text() == "ssh: message authentication failed" || why.text().starts_with("ssh: invalid packet length"))
        << why.text();
  }
}

}  // namespace
}  // namespace kv::ssh
