/*
 * Runs the hint text and the proxy detection against ScriptedServer handlers on loopback that read
 * a request and write raw HTTP answers. The hint tests hand a dial error to ConnectionErrorHints
 * and check two outputs apart: the returned text, and what LogCapture recorded. The detection
 * tests call DetectTransparentProxy directly and check its result or its error text.
 */
#include "client/connection_error_hints.h"

#include <gtest/gtest.h>

#include "share/conn_ws/ws_conn.h"
#include "share/conn_ws/ws_test_peer.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

TEST(ConnectionErrorHintsTest, FixedHints) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"Proxy Authentication Required",
       "Proxy Authentication Required - Check the proxy username and password in kivet.conf or add if missing"},
      {"Access violation",
       "Access violation - Check your proxy allows the CONNECT method to the kivet server port"},
      {"dial tcp 127.0.0.1:1: Connection refused", "dial tcp 127.0.0.1:1: Connection refused"},
      {"proxy authentication required", "proxy authentication required"},  // whole text, exact case
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    LogCapture log;
    // The empty log below shows that these texts gain their hint, or none, without a report from
    // the proxy detection.
    auto err = ConnectionErrorHints("ws://127.0.0.1:1", log.logger(), kv::Error(tc.in));
    EXPECT_EQ(err.text(), tc.want);
    EXPECT_EQ(log.all(), "");
  }
}

// Answers everything, the upgrade included, like a proxy that does not pass WebSockets on.
void answerWithVia(tcp::socket& s) {
  if (readRequest(s).empty()) return;
  // A 200 is not the 101 a WebSocket upgrade needs, so the dial fails, and the same answer to the
  // later HEAD request carries the Via header.
  writeText(s, "HTTP/1.1 200 OK\r\nVia: 1.1 edgebox\r\nX-Cache: MISS\r\nContent-Length: 0\r\n\r\n");
  waitForClientEnd(s);
}

TEST(ConnectionErrorHintsTest, BadHandshakeNamesTransparentProxy) {
  ScriptedServer server(answerWithVia);
  DialOptions o;
  o.server = loopbackURL("ws", server.port());
  auto dial = DialWebSocket(o);
  ASSERT_FALSE(dial);
  ASSERT_EQ(dial.error().text(), "websocket: bad handshake");

  LogCapture log;
  const std::string serverURL = "ws://127.0.0.1:" + std::to_string(server.port());
  auto err = ConnectionErrorHints(serverURL, log.logger(), dial.error());
  EXPECT_EQ(err.text(),
            "websocket: bad handshake - Server maybe busy. Also check your client credentials AND check for "
            "tranparent proxies");
  EXPECT_TRUE(log.contains("A transparent proxy '1.1 edgebox' seems to interfere your connection")) << log.all();
  // The names are expected in alphabetical order, not as sent: Content-Length was written last and
  // stands first.
  EXPECT_TRUE(log.contains(
      R"(headers collected while detecting proxy: {"Content-Length":["0"],"Via":["1.1 edgebox"],"X-Cache":["MISS"]})"))
      << log.all();
}

TEST(ConnectionErrorHintsTest, BadHandshakeWithoutAnswerToHeadLogsTheFailure) {
  uint16_t port;
  {
    // The end of this scope destroys the server and leaves a port number without a listener, so
    // the HEAD request is refused.
    ScriptedServer gone([](tcp::socket&) {});
    port = gone.port();
  }
  LogCapture log;
  auto err = ConnectionErrorHints("ws://127.0.0.1:" + std::to_string(port), log.logger(),
                                  kv::Error("websocket: bad handshake"));
  EXPECT_TRUE(err.text().ends_with("AND check for tranparent proxies"));
  EXPECT_TRUE(log.contains("error detecting proxy: error on http HEAD request: dial tcp 127.0.0.1:" +
                           std::to_string(port) + ": Connection refused"))
      << log.all();
}

TEST(DetectTransparentProxyTest, HeadRequestAndItsAnswer) {
  std::string request;
  auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
    request = readRequest(s);
    // Content-Length 20 comes without a body, as an answer to HEAD may; waiting for those 20 bytes
    // would get nothing. Allow and allow count as one name, with the values in order of arrival.
    writeText(s, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 20\r\nAllow: GET\r\nallow: POST\r\n\r\n");
    waitForClientEnd(s);
  });
  auto got = DetectTransparentProxy("ws://127.0.0.1:" + std::to_string(server->port()) + "/ws?x=1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->message, "");
  EXPECT_EQ(got->headersJSON, R"({"Allow":["GET","POST"],"Content-Length":["20"]})");
  // The handler fills request through a reference, so the server is destroyed before the text is
  // checked.
  server.reset();
  EXPECT_TRUE(request.starts_with("HEAD /ws?x=1 HTTP/1.1\r\n")) << request;
}

TEST(DetectTransparentProxyTest, SilentServerIsBoundedByTheLimit) {
  ScriptedServer server([](tcp::socket& s) {
    readRequest(s);
    waitForClientEnd(s);
  });
  auto got = DetectTransparentProxy("ws://127.0.0.1:" + std::to_string(server.port()), 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "error on http HEAD request: no answer from 127.0.0.1:" +
                                    std::to_string(server.port()) + " within 200ms");
}

}  // namespace
}  // namespace kivet
