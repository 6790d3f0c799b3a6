// The HTTP part of a dial: the WebSocket upgrade (RFC 6455 §4.1) after TCP, proxy and TLS, and
// the HEAD client. Runs on the dialling thread; every step is bounded by the dial's deadline
// and ended by its context.
#include <openssl/sha.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "lib/crypto/random.h"
#include "share/conn_ws/local_addr.h"
#include "share/conn_ws/wire.h"
#include "share/conn_ws/ws_conn.h"

namespace kivet {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace ws;

namespace {

constexpr size_t kResponseHeaderLimit = 16 * 1024;
constexpr size_t kReadPiece = 4096;

// Header names the handshake sets itself.
constexpr const char* kReservedHeaders[] = {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                                            "Sec-Websocket-Extensions", "Sec-Websocket-Protocol"};

using Response = bhttp::response<bhttp::empty_body>;

// Reads a response's header; what follows it is left in rest. Wire errors come back as they
// are, a malformed header as "bad".
kv::Error readHeader(Wire& w, Deadline d, bool head, Response& out, std::string& rest, bool& bad) {
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kResponseHeaderLimit);
  parser.skip(head);  // a HEAD answer has no body whatever its headers say
  std::string buf;
  for (;;) {
    if (!buf.empty()) {
      error_code ec;
      const size_t used = parser.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      if (ec && ec != bhttp::error::need_more) {
        bad = true;
        return kv::Error(ec.message());
      }
      if (parser.is_header_done()) break;
    }
    uint8_t piece[kReadPiece];
    auto got = w.readSome(piece, sizeof(piece), d);
    if (!got) return got.error();
    buf.append(reinterpret_cast<const char*>(piece), *got);
  }
  out = parser.release();
  rest = std::move(buf);
  return {};
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string acceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64({reinterpret_cast<const char*>(digest), sizeof(digest)});
}

// The upgrade request and the check of its answer; leftover: bytes that came after it.
kv::Error upgrade(Wire& w, const DialOptions& o, const std::string& hostHeader, Deadline d, std::string& leftover) {
  uint8_t nonce[16];
  if (auto err = kv::crypto::randomBytes(nonce)) return kv::Errorf("websocket: %s", err.text());
  const std::string key = base64({reinterpret_cast<const char*>(nonce), sizeof(nonce)});
  std::string req = "GET " + requestTarget(o.server) + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  std::string protocols;
  for (const auto& p : o.subprotocols) protocols += (protocols.empty() ? "" : ",") + p;
  if (!protocols.empty()) req += "Sec-WebSocket-Protocol: " + protocols + "\r\n";
  for (const auto& [name, values] : o.headers) {
    if (iequals(name, "Host")) continue;
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (auto err = w.writeAll(reinterpret_cast<const uint8_t*>(req.data()), req.size(), d)) return err;
  Response res;
  bool bad = false;
  if (auto err = readHeader(w, d, false, res, leftover, bad)) {
    return bad ? kv::Error("websocket: bad handshake") : err;
  }
  if (res.result() != bhttp::status::switching_protocols || res.version() < 11 ||
      !hasToken(res[bhttp::field::upgrade], "websocket") || !hasToken(res[bhttp::field::connection], "upgrade") ||
      res[bhttp::field::sec_websocket_accept] != acceptFor(key)) {
    return kv::Error("websocket: bad handshake");
  }
  return {};
}

// A step of the dial after TCP failed: says why in the dial's terms.
kv::Error dialStepError(kv::Error err, const kv::ContextPtr& ctx, const std::function<kv::Error()>& timeoutError) {
  if (ctx && ctx->done()) return dialCanceled(ctx);
  if (err.is(kv::ErrorKind::kDeadline)) return timeoutError();
  if (err.text().starts_with("websocket: ") || err.text().starts_with("tls: ")) return err;
  return err.rewrap("websocket: " + err.text(), err.kind());
}

// TCP (through the proxy), then TLS when the scheme asks for it, all within timeout and ctx.
kv::Result<std::unique_ptr<Wire>> openWire(const Hop& target, const DialOptions& o, bool tls,
                                           const std::string& caFile,
                                           const std::optional<boost::asio::ip::address>& local, Deadline d,
                                           const std::function<kv::Error()>& timeoutError) {
  auto ctx = tls ? makeTlsContext(caFile) : kv::Result<SslCtxPtr>(SslCtxPtr(nullptr, SSL_CTX_free));
  if (!ctx) return ctx.error();
  auto link = dialTcp(target, o.proxy, local, o.handshakeTimeout, o.ctx, timeoutError);
  if (!link) return link.error();
  auto w = std::make_unique<Wire>(std::move(*link));
  if (tls) {
    kv::ScopedCallback onEnd(o.ctx, [&w] { w->wake(); });
    if (auto err = w->startTls(ctx->get(), target.host, d)) return dialStepError(err, o.ctx, timeoutError);
  }
  return w;
}

Deadline deadlineAfter(kv::Duration t) {
  const auto now = kv::Clock::now();
  return t >= kNoDeadline - now ? kNoDeadline : now + t;
}

}  // namespace

kv::Result<std::shared_ptr<WsConn>> DialWebSocket(const DialOptions& o) {
  if (o.server.scheme != "ws" && o.server.scheme != "wss") return kv::Error("malformed ws or wss URL");
  for (const auto& [name, values] : o.headers) {
    for (const char* reserved : kReservedHeaders) {
      if (iequals(name, reserved)) return kv::Errorf("websocket: duplicate header not allowed: %s", name);
    }
  }
  std::optional<boost::asio::ip::address> local;
  if (!o.bindInterface.empty()) {
    auto ip = localAddrForInterface(o.bindInterface, o.logger);
    if (!ip) return ip.error();
    error_code ec;
    local = boost::asio::ip::make_address(*ip, ec);
    if (ec) return kv::Errorf("could not resolve tcp address for %s: %s", o.bindInterface, ec.message());
  }
  if (o.proxy) {
    const auto& scheme = o.proxy->scheme;
    if (scheme.starts_with("socks") && scheme != "socks" && scheme != "socks5h") {
      return kv::Errorf("unsupported socks proxy type: %s:// (only socks5h:// or socks:// is supported)", scheme);
    }
    if (!scheme.starts_with("socks") && scheme != "http") return kv::Errorf("proxy: unknown scheme: %s", scheme);
  }
  const Hop target{o.server.Hostname(), portOf(o.server)};
  std::string hostHeader = o.server.host;
  if (auto it = o.headers.find("Host"); it != o.headers.end() && !it->second.empty()) hostHeader = it->second.front();
  auto timeoutError = [&] {
    return kv::Errorf("websocket: no answer from %s within %s", o.server.String(), o.handshakeTimeout);
  };
  const Deadline d = deadlineAfter(o.handshakeTimeout);
  auto w = openWire(target, o, o.server.scheme == "wss", o.caFile, local, d, timeoutError);
  if (!w) return w.error();
  std::string leftover;
  {
    kv::ScopedCallback onEnd(o.ctx, [&w] { (*w)->wake(); });
    if (auto err = upgrade(**w, o, hostHeader, d, leftover)) return dialStepError(err, o.ctx, timeoutError);
  }
  if ((*w)->woken() || (o.ctx && o.ctx->done())) return dialCanceled(o.ctx);
  if (auto err = (*w)->addresses()) return kv::Errorf("websocket: connection lost after the upgrade: %s", err.text());
  return ws::makeWsConn(std::move(*w), std::move(leftover));
}

kv::Result<HttpHeadResponse> HttpHead(const kv::URL& url, kv::Duration timeout, const std::string& caFile,
                                      const kv::ContextPtr& ctx) {
  if (url.scheme != "http" && url.scheme != "https") return kv::Errorf("unsupported protocol scheme %q", url.scheme);
  auto timeoutError = [&] { return kv::Errorf("no answer from %s within %s", url.host, timeout); };
  DialOptions o;
  o.handshakeTimeout = timeout;
  o.ctx = ctx;
  const Deadline d = deadlineAfter(timeout);
  auto w = openWire({url.Hostname(), portOf(url)}, o, url.scheme == "https", caFile, std::nullopt, d, timeoutError);
  if (!w) return w.error();
  kv::ScopedCallback onEnd(ctx, [&w] { (*w)->wake(); });
  auto fail = [&](const kv::Error& err) {
    if (ctx && ctx->done()) return dialCanceled(ctx);
    if (err.is(kv::ErrorKind::kDeadline)) return timeoutError();
    return err;
  };
  const std::string req = "HEAD " + requestTarget(url) + " HTTP/1.1\r\nHost: " + url.host + "\r\n\r\n";
  if (auto err = (*w)->writeAll(reinterpret_cast<const uint8_t*>(req.data()), req.size(), d)) return fail(err);
  Response res;
  std::string rest;
  bool bad = false;
  if (auto err = readHeader(**w, d, true, res, rest, bad)) return fail(err);
  HttpHeadResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace kivet
