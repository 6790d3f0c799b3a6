// The HTTP part of a dial: the WebSocket upgrade (RFC 6455 §4.1) after TCP, proxy and TLS, and
// the header reader it shares with the proxy's CONNECT. Runs on the dialling thread; every step
// is bounded by the dial's deadline and ended by its context.
#include <openssl/sha.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "lib/base/format.h"
#include "lib/crypto/random.h"
#include "share/conn_ws/wire.h"
#include "share/conn_ws/ws_conn.h"

namespace kivet::ws {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Sends the upgrade request as one string and accepts the answer only when its status, headers and
// key hash all match. WireReader lets Beast's header parser pull bytes from a Wire, and readHeader
// returns the parsed header plus the bytes read past it. Those bytes belong to what follows the
// header, so a caller must use them before reading the wire again.
constexpr size_t kResponseHeaderLimit = 16 * 1024;

// The wire as Beast's synchronous read stream; a wire error stops the read and is kept.
struct WireReader {
  Wire& w;
  Deadline d;
  // Beast sees just an error_code, so the wire's own error, with its text and kind, waits here for
  // readHeader to return it.
  kv::Error err;
  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    const auto b = *boost::asio::buffer_sequence_begin(buffers);
    auto got = w.readSome(static_cast<uint8_t*>(b.data()), b.size(), d);
    if (got) return *got;
    err = got.error();
    ec = boost::asio::error::operation_aborted;
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    return read_some(buffers, ec);
  }
};

// Hashes the key's base64 text, not the 16 bytes behind it; the 20-byte digest becomes 28
// characters.
std::string acceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return kv::Base64({reinterpret_cast<const char*>(digest), sizeof(digest)});
}

}  // namespace

// Sets bad only when the header is malformed or over the limit; a wire error leaves it untouched,
// so callers start with false. out and rest are filled only on success.
kv::Error readHeader(Wire& w, Deadline d, Response& out, std::string& rest, bool& bad) {
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kResponseHeaderLimit);
  WireReader in{w, d, {}};
  boost::beast::flat_buffer buf;
  error_code ec;
  bhttp::read_header(in, buf, parser, ec);
  // Checked before ec, which a wire error sets too: otherwise a timeout would be reported as a bad
  // header.
  if (in.err) return in.err;
  if (ec) {
    bad = true;
    return kv::Error(ec.message());
  }
  out = parser.release();
  rest = boost::beast::buffers_to_string(buf.data());
  return {};
}

kv::Error upgrade(Wire& w, const DialOptions& o, Deadline d, std::string& leftover) {
  uint8_t nonce[16];
  if (auto err = kv::crypto::randomBytes(nonce)) return kv::Errorf("websocket: %s", err.text());
  const std::string key = kv::Base64({reinterpret_cast<const char*>(nonce), sizeof(nonce)});
  std::string host = o.server.host;
  if (auto it = o.headers.find("Host"); it != o.headers.end() && !it->second.empty()) host = it->second.front();
  std::string req = "GET " + o.server.RequestTarget() + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  std::string protocols;
  for (const auto& p : o.subprotocols) protocols += (protocols.empty() ? "" : ",") + p;
  if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
  for (const auto& [name, values] : o.headers) {
    // Host was written with the request line, and a request may carry just one.
    if (kv::EqualFold(name, "Host")) continue;
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto err = w.writeAll(reinterpret_cast<const uint8_t*>(req.data()), req.size(), d)) return err;
  Response res;
  bool bad = false;
  if (auto err = readHeader(w, d, res, leftover, bad)) {
    return bad ? kv::Error("websocket: bad handshake") : err;
  }
  // version() is 11 for HTTP/1.1, so a 1.0 answer (10) fails. Tokens match in either case, so
  // "Connection: keep-alive, Upgrade" passes; a missing accept field reads as empty and fails.
  if (res.result() != bhttp::status::switching_protocols || res.version() < 11 ||
      !bhttp::token_list(res[bhttp::field::upgrade]).exists("websocket") ||
      !bhttp::token_list(res[bhttp::field::connection]).exists("upgrade") ||
      res[bhttp::field::sec_websocket_accept] != acceptFor(key)) {
    return kv::Error("websocket: bad handshake");
  }
  return {};
}

}  // namespace kivet::ws
