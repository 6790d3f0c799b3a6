// The dial and the adapter against independent peers: websockify (ws and wss) in front of a
// TCP echo server, reached directly, through tinyproxy (HTTP CONNECT with Basic auth) and
// through microsocks (SOCKS5 with user name and password).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/connection_error_hints.h"
#include "share/conn_ws/ws_conn.h"
#include "share/conn_ws/ws_test_peer.h"
#include "tests/net/peer_process.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

// Sends data through real relays and proxies to an echo server and checks that it returns
// unchanged, or that a refused dial gives the expected error text. The peers are started once for
// the suite and shared through static members, while each test has its own log. Every route ends
// at the same echo function: websockify forwards to it, and the HTTP and SOCKS proxies sit in
// front of websockify. Suite setup therefore starts the echo server before the relays, and
// teardown stops them in the opposite order.
void echo(tcp::socket& s) {
  char buf[64 * 1024];
  for (;;) {
    error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return;
    boost::asio::write(s, boost::asio::buffer(buf, n), ec);
    if (ec) return;
  }
}

// Leaves name.key and name.pem in dir. The certificate is self-signed, so the same .pem serves the
// peer as its certificate and the client as its CA file. san lists the names and addresses it is
// valid for. False when openssl exits with anything but 0.
bool makeCert(const std::string& dir, const std::string& name, const std::string& san) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                    dir + "/" + name + ".key -out " + dir + "/" + name + ".pem -subj /CN=" + name +
                    " -addext subjectAltName=" + san + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Drops the path that loopbackURL may set, since a proxy address has none. Without user the URL
// carries no credentials.
kv::URL proxyURL(const std::string& scheme, uint16_t port, std::optional<kv::UserInfo> user = std::nullopt) {
  kv::URL u = loopbackURL(scheme, port);
  u.path.clear();
  u.user = std::move(user);
  return u;
}

// The true marks the password as given; the cases with a user but no password pass false there.
kv::UserInfo userPass(const std::string& u, const std::string& p) { return kv::UserInfo{u, p, true}; }

class TransportTest : public ::testing::Test {
 protected:
  // The order matters: startWebsockify needs dir_ for its log and echo_ for the target port, and
  // the TLS relays need the certificate files. A missing program is only noted in missing_, and
  // SetUp turns that into a skip for each test.
  static void SetUpTestSuite() {
    for (const char* prog : {"websockify", "tinyproxy", "microsocks", "openssl"}) {
      if (!onPath(prog)) {
        // Leaves dir_ and echo_ null, which teardown can delete without harm.
        missing_ = prog;
        return;
      }
    }
    dir_ = new TempDir();
    certsOK_ = makeCert(dir_->file(""), "localhost", "DNS:localhost,IP:127.0.0.1") &&
               makeCert(dir_->file(""), "other.example", "DNS:other.example");
    echo_ = new ScriptedServer(echo);
    wsPort_ = startWebsockify({});
    wssPort_ = startWebsockify({"--ssl-only", "--cert=" + dir_->file("localhost.pem"),
                                "--key=" + dir_->file("localhost.key")});
    wrongNamePort_ = startWebsockify({"--ssl-only", "--cert=" + dir_->file("other.example.pem"),
                                      "--key=" + dir_->file("other.example.key")});

    tinyproxyPort_ = freePort();
    // The temporary stream is closed at the end of the statement, so the configuration is on disk
    // before tinyproxy starts.
    std::ofstream(dir_->file("tinyproxy.conf"))
        << "User nobody\nGroup nogroup\nPort " << tinyproxyPort_ << "\nListen 127.0.0.1\nTimeout 30\n"
        << "MaxClients 20\nAllow 127.0.0.1\nBasicAuth agent s3cret\nLogLevel Info\n";
    // The -d flag keeps tinyproxy in the foreground, so the PID held by PeerProcess is that of the
    // proxy itself.
    peers_.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_->file("tinyproxy.conf")}, dir_->file("tinyproxy.log")));

    socksPort_ = freePort();
    peers_.push_back(std::make_unique<PeerProcess>(
        std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort_), "-u", "agent",
                                 "-P", "s3cret"},
        dir_->file("microsocks.log")));
    // Each port may take up to the 10 seconds that waitForPort allows by default.
    for (uint16_t p : {wsPort_, wssPort_, wrongNamePort_, tinyproxyPort_, socksPort_}) {
      if (!waitForPort(p)) missing_ = "a peer that listens";
    }
    // Listening is not yet serving TLS: on a busy machine websockify's first TLS handshake may be
    // cut short, so the tests start once one has gone through.
    if (missing_.empty() && certsOK_) {
      DialOptions o;
      o.server = loopbackURL("wss", wssPort_, "localhost");
      o.handshakeTimeout = 10s;
      o.caFile = dir_->file("localhost.pem");
      o.subprotocols.push_back("binary");
      // At most 50 dials with 100 ms between them, so about 5 seconds of pauses plus the time of
      // the dials. If none succeeds, the tests still run and report the failure themselves.
      for (int i = 0; i < 50; i++) {
        if (auto c = DialWebSocket(o)) {
          (void)(*c)->close();
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
  }
  static void TearDownTestSuite() {
    // The peers go first because they forward to echo_ and write their logs into dir_.
    peers_.clear();
    delete echo_;
    delete dir_;
  }
  // A missing program skips the test, but a failed certificate is an error: openssl was found and
  // should have worked.
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "needs " << missing_;
    ASSERT_TRUE(certsOK_);
  }

  // Returns as soon as the process is forked, so the caller has to wait for the port. The extra
  // options go before the two addresses, listen first and target second. The port in the log name
  // keeps the instances' logs apart.
  static uint16_t startWebsockify(std::vector<std::string> extra) {
    uint16_t port = freePort();
    std::vector<std::string> argv = {"websockify"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1:" + std::to_string(port));
    argv.push_back("127.0.0.1:" + std::to_string(echo_->port()));
    peers_.push_back(std::make_unique<PeerProcess>(argv, dir_->file("websockify-" + std::to_string(port) + ".log")));
    return port;
  }

  DialOptions options(const std::string& scheme, uint16_t port, const std::string& host = "127.0.0.1") {
    DialOptions o;
    o.server = loopbackURL(scheme, port, host);
    o.handshakeTimeout = 10s;
    o.caFile = scheme == "wss" ? dir_->file("localhost.pem") : "";
    o.logger = log_.logger();
    o.subprotocols.push_back("binary");  // websockify accepts nothing else
    return o;
  }

  // Sends data in messages and reads the echo back, however the far end splits it.
  static void roundTrip(WsConn& c, size_t total) {
    std::string sent(total, '\0');
    // The pattern repeats every 26 bytes and 16384 % 26 is 4, so the first message starts with 'a'
    // and the second with 'e'; swapped neighbours would show in the comparison.
    for (size_t i = 0; i < total; i++) sent[i] = static_cast<char>('a' + i % 26);
    std::string got;
    // Writing runs beside reading because the echo comes back while data is still going out;
    // writing it all first could fill the buffers on both sides and stall. The jthread is declared
    // after sent and so joins before that string is destroyed.
    std::jthread writer([&] {
      for (size_t off = 0; off < total; off += 16 * 1024) {
        // For 200 * 1024 bytes this makes 12 messages of 16384 bytes and a last one of 8192.
        size_t n = std::min<size_t>(16 * 1024, total - off);
        auto w = c.write(reinterpret_cast<const uint8_t*>(sent.data() + off), n);
        if (!w) return;
      }
    });
    std::vector<uint8_t> buf(8192);
    while (got.size() < total) {
      auto n = c.read(buf.data(), buf.size());
      // A failed assertion leaves only this helper; the calling test carries on with its next
      // statement.
      ASSERT_TRUE(n) << n.error().text();
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got == sent);
  }

  inline static std::string missing_;
  inline static bool certsOK_ = false;
  inline static TempDir* dir_ = nullptr;
  inline static ScriptedServer* echo_ = nullptr;
  inline static std::vector<std::unique_ptr<PeerProcess>> peers_;
  inline static uint16_t wsPort_ = 0, wssPort_ = 0, wrongNamePort_ = 0, tinyproxyPort_ = 0, socksPort_ = 0;
  LogCapture log_;
};

TEST_F(TransportTest, ReachesTheEchoServer) {
  // Built inside the test body because the ports are known only after suite setup. The bound cases
  // name "lo", as the peers listen on loopback.
  const struct {
    const char* name;
    std::string scheme;
    std::string host;
    std::optional<kv::URL> proxy;
    std::string bind;
  } cases[] = {
      {"ws direct", "ws", "127.0.0.1", std::nullopt, ""},
      {"wss direct", "wss", "localhost", std::nullopt, ""},
      {"wss by address", "wss", "127.0.0.1", std::nullopt, ""},
      {"ws from the bound interface", "ws", "127.0.0.1", std::nullopt, "lo"},
      {"http connect", "ws", "127.0.0.1", proxyURL("http", tinyproxyPort_, userPass("agent", "s3cret")), ""},
      {"http connect, wss", "wss", "localhost", proxyURL("http", tinyproxyPort_, userPass("agent", "s3cret")), ""},
      {"socks", "ws", "127.0.0.1", proxyURL("socks", socksPort_, userPass("agent", "s3cret")), ""},
      {"socks5h with a name", "wss", "localhost", proxyURL("socks5h", socksPort_, userPass("agent", "s3cret")), ""},
      {"socks from the bound interface", "ws", "127.0.0.1", proxyURL("socks", socksPort_, userPass("agent", "s3cret")),
       "lo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The scheme alone picks the target relay; a proxy changes the route to it, not the
    // destination.
    auto o = options(tc.scheme, tc.scheme == "ws" ? wsPort_ : wssPort_, tc.host);
    o.proxy = tc.proxy;
    o.bindInterface = tc.bind;
    auto c = DialWebSocket(o);
    ASSERT_TRUE(c) << c.error().text();
    roundTrip(**c, 200 * 1024);
    EXPECT_TRUE((*c)->close().ok());
  }
}

// Each case changes one thing about a dial that would otherwise work and compares the whole error
// text, so a reworded message fails here.
TEST_F(TransportTest, RefusedDials) {
  kv::UserInfo userOnly{"agent", "", false};
  const struct {
    const char* name;
    std::string scheme;
    uint16_t port;
    std::optional<kv::URL> proxy;
    std::string caFile;  // "-" for the system store only
    std::string want;
  } cases[] = {
      {"untrusted certificate", "wss", wssPort_, std::nullopt, "-",
       "tls: certificate of localhost not accepted: self-signed certificate"},
      {"certificate for another name", "wss", wrongNamePort_, std::nullopt, "other.example.pem",
       "tls: certificate of localhost not accepted: hostname mismatch"},
      {"wrong proxy password", "ws", wsPort_, proxyURL("http", tinyproxyPort_, userPass("agent", "wrong")), "",
       "Unauthorized"},
      {"proxy user without password sends no credentials", "ws", wsPort_,
       proxyURL("http", tinyproxyPort_, userOnly), "", "Proxy Authentication Required"},
      {"wrong socks password", "ws", wsPort_, proxyURL("socks", socksPort_, userPass("agent", "wrong")), "",
       "socks5: user name and password authentication failed"},
      {"socks without credentials", "ws", wsPort_, proxyURL("socks5h", socksPort_), "",
       "socks5: no acceptable authentication methods"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The host is localhost throughout. In the case for another name the CA file matches the
    // peer's certificate, so the name is the only thing left to refuse.
    auto o = options(tc.scheme, tc.port, "localhost");
    o.proxy = tc.proxy;
    // "-" clears the CA file, a name replaces it, and an empty string keeps what options() chose
    // for the scheme.
    if (tc.caFile == "-") {
      o.caFile.clear();
    } else if (!tc.caFile.empty()) {
      o.caFile = dir_->file(tc.caFile);
    }
    auto c = DialWebSocket(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), tc.want);
  }
}

// Passes a real proxy refusal through ConnectionErrorHints and expects the original text to stay
// in front of the advice.
TEST_F(TransportTest, ProxyRefusalGetsItsHint) {
  auto o = options("ws", wsPort_);
  o.proxy = proxyURL("http", tinyproxyPort_, kv::UserInfo{"agent", "", false});  // 407: no credentials
  auto c = DialWebSocket(o);
  ASSERT_FALSE(c);
  auto err = ConnectionErrorHints(o.server.String(), log_.logger(), c.error());
  EXPECT_EQ(err.text(),
            "Proxy Authentication Required - Check the proxy username and password in kivet.conf or add if missing");
}

}  // namespace
}  // namespace kivet
