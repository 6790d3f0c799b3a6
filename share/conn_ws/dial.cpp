// The WebSocket dial in order: TCP to the first hop (the bound interface's address as source),
// the proxy hop, TLS, the upgrade. Runs on the dialling thread; all of it bounded by the
// handshake timeout and ended at once by the caller's context.
#include <boost/asio/ip/address.hpp>

#include "lib/base/format.h"
#include "lib/net/hostport.h"
#include "share/conn_ws/local_addr.h"
#include "share/conn_ws/wire.h"
#include "share/conn_ws/ws_conn.h"
#include "share/tcp_stream.h"

namespace kivet {

using namespace ws;

namespace {

// Header names the handshake sets itself.
constexpr const char* kReservedHeaders[] = {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                                            "Sec-Websocket-Extensions", "Sec-Websocket-Protocol"};

// Needs a non-null context that has ended. Its error kind is kept, so callers can still tell how
// the context ended.
kv::Error dialCanceled(const kv::ContextPtr& ctx) {
  return ctx->err().rewrap("websocket: dial: " + ctx->err().text(), ctx->err().kind());
}

Deadline deadlineAfter(kv::Duration t) {
  const auto now = kv::Clock::now();
  // Compares t with the time left before kNoDeadline, so now + t is computed only when the sum
  // cannot pass it; a huge timeout simply means no deadline.
  return t >= kNoDeadline - now ? kNoDeadline : now + t;
}

// The checks that need no connection.
kv::Error checkOptions(const DialOptions& o) {
  if (o.server.scheme != "ws" && o.server.scheme != "wss") return kv::Error("malformed ws or wss URL");
  for (const auto& [name, values] : o.headers) {
    for (const char* reserved : kReservedHeaders) {
      // Header names are compared without regard to case, so "upgrade" is refused as well.
      if (kv::EqualFold(name, reserved)) return kv::Errorf("websocket: duplicate header not allowed: %s", name);
    }
  }
  if (o.proxy) {
    const auto& scheme = o.proxy->scheme;
    if (scheme.starts_with("socks") && scheme != "socks" && scheme != "socks5h") {
      return kv::Errorf("unsupported socks proxy type: %s:// (only socks5h:// or socks:// is supported)", scheme);
    }
    if (!scheme.starts_with("socks") && scheme != "http") return kv::Errorf("proxy: unknown scheme: %s", scheme);
  }
  return {};
}

}  // namespace

kv::Result<std::shared_ptr<WsConn>> DialWebSocket(const DialOptions& o) {
  if (auto err = checkOptions(o)) return err;
  TcpDialOptions tcpOptions{.timeout = o.handshakeTimeout, .ctx = o.ctx, .plainTexts = true};
  if (!o.bindInterface.empty()) {
    auto ip = localAddrForInterface(o.bindInterface, o.logger);
    if (!ip) return ip.error();
    boost::system::error_code ec;
    tcpOptions.local = boost::asio::ip::make_address(*ip, ec);
    if (ec) return kv::Errorf("could not resolve tcp address for %s: %s", o.bindInterface, ec.message());
  }
  const bool tls = o.server.scheme == "wss";
  // Plain ws gets a successful result holding a null context, so the check below fails only when
  // TLS is wanted. A bad CA file is thus reported before any connection is made.
  auto tlsCtx = tls ? makeTlsContext(o.caFile) : kv::Result<SslCtxPtr>(SslCtxPtr(nullptr, SSL_CTX_free));
  if (!tlsCtx) return tlsCtx.error();
  if (o.ctx && o.ctx->done()) return dialCanceled(o.ctx);

  // One point in time shared by the proxy hop, TLS and the upgrade; a slow step leaves less for
  // the next ones.
  const Deadline d = deadlineAfter(o.handshakeTimeout);
  // A step's error in the dial's terms; prefix: "websocket: " before the wire's own texts.
  auto failed = [&o](kv::Error err, bool prefix) {
    // Asked first, because ending the context wakes the wire and the step then fails with an error
    // that only reflects the wake.
    if (o.ctx && o.ctx->done()) return dialCanceled(o.ctx);
    if (err.is(kv::ErrorKind::kDeadline) || err.is(kv::ErrorKind::kTimeout)) {
      return kv::Errorf("websocket: no answer from %s within %s", o.server.String(), o.handshakeTimeout);
    }
    if (!prefix || err.text().starts_with("websocket: ") || err.text().starts_with("tls: ")) return err;
    return err.rewrap("websocket: " + err.text(), err.kind());
  };
  const std::string host = o.server.Hostname(), port = o.server.PortOrDefault();
  const kv::URL& first = o.proxy ? *o.proxy : o.server;
  // The socket refers to the io_context, so the context is created first; as the earlier member of
  // TcpLink it is also destroyed last.
  TcpLink link{std::make_unique<boost::asio::io_context>(1), nullptr};
  link.socket = std::make_unique<tcp::socket>(*link.ioc);
  if (auto err = DialTcp(*link.socket, kv::JoinHostPort(first.Hostname(), first.PortOrDefault()), tcpOptions)) {
    return failed(err, false);
  }
  auto w = std::make_unique<Wire>(std::move(link));
  std::string leftover;
  {
    // Wakes a step that is waiting when the context ends. The callback holds w by reference, so
    // this block must close before w is moved into the connection.
    kv::ScopedCallback onEnd(o.ctx, [&w] { w->wake(); });
    if (o.proxy && o.proxy->scheme.starts_with("socks")) {
      if (auto err = socks5Connect(*w, *o.proxy, host, port, d)) return failed(err, false);
    } else if (o.proxy) {
      if (auto err = httpConnect(*w, *o.proxy, kv::JoinHostPort(host, port), d)) return failed(err, false);
    }
    if (tls) {
      // Runs after the proxy hop, so the session is with the server and its host name, and the
      // proxy only passes it on.
      if (auto err = w->startTls(tlsCtx->get(), host, d)) return failed(err, true);
    }
    if (auto err = upgrade(*w, o, d, leftover)) return failed(err, true);
  }
  // The context may have ended after the last step succeeded, and a wire that was woken must not
  // be handed out as a working connection.
  if (w->woken() || (o.ctx && o.ctx->done())) return dialCanceled(o.ctx);
  if (auto err = w->addresses()) return kv::Errorf("websocket: connection lost after the upgrade: %s", err.text());
  // Bytes read past the upgrade's answer already belong to the message stream, so they go along
  // with the wire.
  return makeWsConn(std::move(w), std::move(leftover));
}

}  // namespace kivet
