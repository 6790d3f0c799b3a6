// The TCP part of a dial: name lookup, the bound interface, the proxy hop, all bounded by one
// time limit and the caller's context. Runs on the dialling thread, on an io_context of its own.
#include "share/conn_ws/dial.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <vector>

#include "lib/net/ip.h"

namespace kivet::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string defaultPort(const std::string& scheme) {
  if (scheme == "wss" || scheme == "https") return "443";
  if (scheme.starts_with("socks")) return "1080";
  return "80";
}

asio::awaitable<kv::Error> connectTcp(tcp::socket& sock, DialGuard& g, const std::string& host,
                                      const std::string& port, const std::optional<asio::ip::address>& local) {
  const std::string target = joinHostPort(host, port);
  std::vector<tcp::endpoint> endpoints;
  const auto literal = kv::ParseIP(host);
  uint16_t portNumber = 0;
  const auto [portEnd, portError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (literal && portError == std::errc() && portEnd == port.data() + port.size()) {
    // A literal address needs no lookup, so no resolver thread: Asio keeps that one for the
    // io_context's whole life, idle for as long as the connection lasts.
    endpoints.emplace_back(*literal, portNumber);
  } else {
    tcp::resolver resolver(sock.get_executor());
    g.resolver = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
    g.resolver = nullptr;
    if (rec) co_return kv::Errorf("dial tcp %s: %s", target, rec.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  error_code last = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    if (g.timedOut || g.canceled) break;
    if (local && local->is_v4() != ep.address().is_v4()) {
      last = asio::error::address_family_not_supported;
      continue;
    }
    error_code ignored;
    sock.close(ignored);
    if (sock.open(ep.protocol(), last)) continue;
    if (local && sock.bind(tcp::endpoint(*local, 0), last)) continue;
    auto [cec] = co_await sock.async_connect(ep, kAwait);
    if (!cec) {
      // The handshake sends small messages back to back (NEWKEYS then the service request);
      // with Nagle each second one waits for the peer's delayed ACK, some 40 ms a time.
      sock.set_option(tcp::no_delay(true), ignored);
      co_return kv::Error();
    }
    last = cec;
  }
  error_code ignored;
  sock.close(ignored);
  co_return kv::Errorf("dial tcp %s: %s", target, last.message());
}

asio::awaitable<kv::Error> openTcp(tcp::socket& sock, DialGuard& g, const Hop& target,
                                   const std::optional<kv::URL>& proxy,
                                   const std::optional<asio::ip::address>& local) {
  Hop first = proxy ? Hop{proxy->Hostname(), portOf(*proxy)} : target;
  if (auto err = co_await connectTcp(sock, g, first.host, first.port, local)) co_return err;
  if (proxy && proxy->scheme.starts_with("socks")) {
    if (auto err = co_await socks5Connect(sock, *proxy, target.host, target.port)) co_return err;
  } else if (proxy) {
    if (auto err = co_await httpConnect(sock, *proxy, joinHostPort(target.host, target.port))) co_return err;
  }
  co_return kv::Error();
}

}  // namespace

kv::Error dialCanceled(const kv::ContextPtr& ctx) {
  return ctx->err().rewrap("websocket: dial: " + ctx->err().text(), ctx->err().kind());
}

kv::Result<TcpLink> dialTcp(const Hop& target, const std::optional<kv::URL>& proxy,
                            const std::optional<asio::ip::address>& local, kv::Duration timeout,
                            const kv::ContextPtr& ctx, const std::function<kv::Error()>& timeoutError) {
  if (ctx && ctx->done()) return dialCanceled(ctx);
  TcpLink link{std::make_unique<asio::io_context>(1), nullptr};
  auto& ioc = *link.ioc;
  link.socket = std::make_unique<tcp::socket>(ioc);
  DialGuard g;
  g.socket = link.socket.get();
  auto abort = [&g](bool canceled) {
    if (g.finished) return;
    (canceled ? g.canceled : g.timedOut) = true;
    if (g.resolver) g.resolver->cancel();
    error_code ignored;
    g.socket->close(ignored);
  };
  asio::steady_timer timer(ioc, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  timer.async_wait([&abort](error_code ec) {
    if (!ec) abort(false);
  });
  kv::Error result;
  asio::co_spawn(ioc, openTcp(*link.socket, g, target, proxy, local), [&](std::exception_ptr ep, kv::Error err) {
    g.finished = true;
    timer.cancel();
    result = ep ? kv::Error("dial: unexpected failure") : std::move(err);
  });
  {
    // From another thread: the abort runs on ioc like every other step of the dial.
    kv::ScopedCallback onEnd(ctx, [&ioc, &abort] { asio::post(ioc, [&abort] { abort(true); }); });
    try {
      ioc.run();
    } catch (...) {
      result = kv::Error("dial: unexpected failure");
    }
  }
  // An abort posted as the dial finished must not outlive g; it finds the dial finished.
  ioc.restart();
  (void)ioc.poll();
  ioc.restart();
  if (g.canceled || (ctx && ctx->done() && result)) result = dialCanceled(ctx);
  else if (g.timedOut) result = timeoutError();
  if (result) return result;
  return link;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string portOf(const kv::URL& u) {
  auto p = u.Port();
  return p.empty() ? defaultPort(u.scheme) : p;
}

std::string requestTarget(const kv::URL& u) {
  std::string t = u.rawPath.empty() ? u.path : u.rawPath;
  if (t.empty()) t = "/";
  if (!u.rawQuery.empty() || u.forceQuery) t += "?" + u.rawQuery;
  return t;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace kivet::ws
