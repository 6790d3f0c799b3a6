// Everything that needs Beast lives in this one file: the dial (TCP, proxies, TLS, upgrade),
// the WebSocket stream adapter and the HEAD client. Async operations with error codes only;
// the blocking calls wait for them on the caller's thread.
#include "share/conn_ws/ws_conn.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "share/conn_ws/local_addr.h"

namespace kivet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::awaitable;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kNoDeadline = kv::Clock::time_point::max();
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t kProxyHeaderLimit = 16 * 1024;
// Time a peer gets to finish the closing handshake it started.
constexpr auto kCloseTimeout = std::chrono::seconds(30);
// Read buffers above this are released once drained, so one large message does not pin memory.
constexpr size_t kKeepReadBuffer = 256 * 1024;
constexpr size_t kMaskBuffer = 64 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

using TlsStream = ssl::stream<tcp::socket>;
template <class S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "wss" || scheme == "https") return "443";
  if (scheme.starts_with("socks")) return "1080";
  return "80";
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

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

kv::Result<std::unique_ptr<ssl::context>> makeTlsContext(const std::string& caFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return kv::Errorf("tls: loading the system trust store: %s", ec.message());
  if (!caFile.empty()) {
    ctx->load_verify_file(caFile, ec);
    if (ec) return kv::Errorf("tls: loading %s: %s", caFile, ec.message());
  }
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return kv::Error("tls: cannot set the lowest protocol version");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// State the dial's time limit needs to cut every step short. Touched on the io thread only.
struct DialGuard {
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool finished = false;
  bool timedOut = false;
};

awaitable<kv::Error> connectTcp(tcp::socket& sock, DialGuard& g, const std::string& host,
                                const std::string& port,
                                const std::optional<asio::ip::address>& local) {
  const std::string target = joinHostPort(host, port);
  tcp::resolver resolver(sock.get_executor());
  g.resolver = &resolver;
  auto [rec, results] = co_await resolver.async_resolve(host, port, kAwait);
  g.resolver = nullptr;
  if (rec) co_return kv::Errorf("dial tcp %s: %s", target, rec.message());
  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    if (g.timedOut) break;
    const auto ep = entry.endpoint();
    if (local && local->is_v4() != ep.address().is_v4()) {
      last = asio::error::address_family_not_supported;
      continue;
    }
    error_code ignored;
    sock.close(ignored);
    if (sock.open(ep.protocol(), last)) continue;
    if (local && sock.bind(tcp::endpoint(*local, 0), last)) continue;
    auto [cec] = co_await sock.async_connect(ep, kAwait);
    if (!cec) co_return kv::Error();
    last = cec;
  }
  error_code ignored;
  sock.close(ignored);
  co_return kv::Errorf("dial tcp %s: %s", target, last.message());
}

const char* socksReplyText(uint8_t code) {
  // RFC 1928 §6
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
  }
  return "unknown error";
}

awaitable<error_code> writeAll(tcp::socket& s, const std::vector<uint8_t>& bytes) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kAwait);
  co_return ec;
}

awaitable<error_code> readExact(tcp::socket& s, uint8_t* buf, size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf, n), kAwait);
  co_return ec;
}

// RFC 1928 CONNECT with the target name passed unresolved; RFC 1929 user name and password
// offered only when the proxy URL carries user information.
awaitable<kv::Error> socks5Connect(tcp::socket& s, const kv::URL& proxy, const std::string& host,
                                   const std::string& port) {
  auto fail = [](const std::string& what) { return kv::Error("socks5: " + what); };
  std::vector<uint8_t> greeting = {5, 1, 0};
  if (proxy.user) greeting = {5, 2, 0, 2};
  uint8_t reply[4];
  if (auto ec = co_await writeAll(s, greeting)) co_return fail(ec.message());
  if (auto ec = co_await readExact(s, reply, 2)) co_return fail(ec.message());
  if (reply[0] != 5) co_return fail(kv::Sprintf("unexpected protocol version %d", reply[0]));
  if (reply[1] == 2 && proxy.user) {
    const auto& u = *proxy.user;
    if (u.username.size() > 255 || u.password.size() > 255) co_return fail("user name or password too long");
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(u.username.size())};
    auth.insert(auth.end(), u.username.begin(), u.username.end());
    auth.push_back(static_cast<uint8_t>(u.password.size()));
    auth.insert(auth.end(), u.password.begin(), u.password.end());
    if (auto ec = co_await writeAll(s, auth)) co_return fail(ec.message());
    if (auto ec = co_await readExact(s, reply, 2)) co_return fail(ec.message());
    if (reply[1] != 0) co_return fail("user name and password authentication failed");
  } else if (reply[1] == 0xff) {
    co_return fail("no acceptable authentication methods");
  } else if (reply[1] != 0) {
    co_return fail(kv::Sprintf("unsupported authentication method %d", reply[1]));
  }

  std::vector<uint8_t> req = {5, 1, 0};
  error_code aec;
  auto ip = asio::ip::make_address(host, aec);
  if (!aec && ip.is_v4()) {
    req.push_back(1);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!aec) {
    req.push_back(4);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() > 255) co_return fail("host name too long: " + host);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  const int portNum = std::atoi(port.c_str());
  req.push_back(static_cast<uint8_t>(portNum >> 8));
  req.push_back(static_cast<uint8_t>(portNum & 0xff));
  if (auto ec = co_await writeAll(s, req)) co_return fail(ec.message());
  if (auto ec = co_await readExact(s, reply, 4)) co_return fail(ec.message());
  if (reply[1] != 0) {
    co_return fail(kv::Sprintf("connect to %s: %s", joinHostPort(host, port), socksReplyText(reply[1])));
  }
  size_t rest = 0;
  uint8_t bound[256 + 2];
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      if (auto ec = co_await readExact(s, bound, 1)) co_return fail(ec.message());
      rest = bound[0] + 2;
      break;
    default: co_return fail(kv::Sprintf("unknown address type %d", reply[3]));
  }
  if (auto ec = co_await readExact(s, bound, rest)) co_return fail(ec.message());
  co_return kv::Error();
}

// HTTP CONNECT; a refusal fails with the status line's reason phrase as the whole text.
awaitable<kv::Error> httpConnect(tcp::socket& s, const kv::URL& proxy, const std::string& target) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user && proxy.user->passwordSet) {
    req += "Proxy-Authorization: Basic " + base64(proxy.user->username + ":" + proxy.user->password) + "\r\n";
  }
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(req), kAwait);
  if (wec) co_return kv::Errorf("proxy: %s", wec.message());
  beast::flat_buffer buf(kProxyHeaderLimit);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kProxyHeaderLimit);
  auto [rec, rn] = co_await http::async_read_header(s, buf, parser, kAwait);
  if (rec) co_return kv::Errorf("proxy: reading the CONNECT response: %s", rec.message());
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    error_code ignored;
    s.close(ignored);
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
    co_return kv::Error(reason);
  }
  // Nothing was sent through the tunnel yet, so the far end cannot have answered.
  if (buf.size() != 0) co_return kv::Error("proxy: unexpected data after the CONNECT response");
  co_return kv::Error();
}

awaitable<kv::Error> tlsHandshake(TlsStream& tls, const std::string& host) {
  SSL* ssl = tls.native_handle();
  error_code aec;
  asio::ip::make_address(host, aec);
  if (aec) {
    // RFC 6066 §3: server names only, never IP literals.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      co_return kv::Errorf("tls: cannot set the server name %s", host);
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    co_return kv::Errorf("tls: cannot set the server address %s", host);
  }
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
  if (!ec) co_return kv::Error();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    co_return kv::Errorf("tls: certificate of %s not accepted: %s", host, X509_verify_cert_error_string(verify));
  }
  co_return kv::Errorf("tls: handshake with %s: %s", host, ec.message());
}

struct Hop {
  std::string host, port;
};

// TCP to the first hop, through the proxy to the target, then TLS when S is a TLS stream.
template <class S>
awaitable<kv::Error> openStream(S& s, DialGuard& g, const Hop& target, const std::optional<kv::URL>& proxy,
                                const std::optional<asio::ip::address>& local) {
  tcp::socket& sock = beast::get_lowest_layer(s);
  Hop first = proxy ? Hop{proxy->Hostname(), portOf(*proxy)} : target;
  if (auto err = co_await connectTcp(sock, g, first.host, first.port, local)) co_return err;
  if (proxy && proxy->scheme.starts_with("socks")) {
    if (auto err = co_await socks5Connect(sock, *proxy, target.host, target.port)) co_return err;
  } else if (proxy) {
    if (auto err = co_await httpConnect(sock, *proxy, joinHostPort(target.host, target.port))) co_return err;
  }
  if constexpr (kIsTls<S>) {
    if (auto err = co_await tlsHandshake(s, target.host)) co_return err;
  }
  co_return kv::Error();
}

// Runs make() on ioc on this thread; the timeout closes the socket and ends every step.
kv::Error runBounded(asio::io_context& ioc, tcp::socket& sock, kv::Duration timeout,
                     const std::function<awaitable<kv::Error>(DialGuard&)>& make,
                     const std::function<kv::Error()>& timeoutError) {
  DialGuard g;
  g.socket = &sock;
  asio::steady_timer timer(ioc, std::chrono::duration_cast<asio::steady_timer::duration>(timeout));
  timer.async_wait([&g](error_code ec) {
    if (ec || g.finished) return;
    g.timedOut = true;
    if (g.resolver) g.resolver->cancel();
    error_code ignored;
    g.socket->close(ignored);
  });
  kv::Error result;
  asio::co_spawn(ioc, make(g), [&](std::exception_ptr ep, kv::Error err) {
    g.finished = true;
    timer.cancel();
    result = ep ? kv::Error("dial: unexpected failure") : std::move(err);
  });
  try {
    ioc.run();
  } catch (...) {
    result = kv::Error("dial: unexpected failure");
  }
  ioc.restart();
  if (g.timedOut) return timeoutError();
  return result;
}

kv::Error mapHandshakeError(const error_code& ec) {
  if (ec == websocket::condition::handshake_failed) return kv::Error("websocket: bad handshake");
  return kv::Errorf("websocket: %s", ec.message());
}

}  // namespace

// Shared by both stream kinds. The io thread runs the async operations; `mu` guards `closed`
// and the deadlines; `pending` belongs to the io thread while a read runs and to the reading
// thread otherwise (the read's completion hands it over through the op's mutex).
struct WsConn::Impl {
  using Done = std::function<void(error_code, size_t)>;

  asio::io_context ioc{1};
  std::unique_ptr<ssl::context> tls;  // outlives the stream below
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::jthread thread;
  std::mutex mu;
  bool closed = false;
  kv::Clock::time_point readDeadline = kNoDeadline;
  kv::Clock::time_point writeDeadline = kNoDeadline;
  beast::flat_buffer pending;
  std::string local, remote;

  explicit Impl(std::unique_ptr<ssl::context> ctx = nullptr) : tls(std::move(ctx)) {}
  virtual ~Impl() = default;
  virtual tcp::socket& socket() = 0;
  virtual void asyncRead(Done done) = 0;
  virtual void asyncWrite(asio::const_buffer b, Done done) = 0;
  virtual websocket::close_reason closeReason() const = 0;

  void start() {
    local = endpointText(socket().local_endpoint());
    remote = endpointText(socket().remote_endpoint());
    work.emplace(asio::make_work_guard(ioc));
    thread = std::jthread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // Handlers here do not throw; keep serving if one ever does.
        }
      }
    });
  }

  // reading: the close reason is written by read operations only, so only a reader may look.
  kv::Error ioError(const error_code& ec, bool reading) {
    {
      std::lock_guard lk(mu);
      if (closed) return kv::Error::Closed();
    }
    // Once the peer's close frame arrived, a failing reply to it does not change the story.
    if (reading && (ec == websocket::error::closed || closeReason().code != websocket::close_code::none)) {
      auto r = closeReason();
      std::string text = kv::Sprintf("websocket: close %d", static_cast<int>(r.code));
      if (!r.reason.empty()) text += ": " + std::string(r.reason.c_str());
      return kv::Error(text, kv::ErrorKind::kEOF);
    }
    if (ec == websocket::error::closed) return kv::Error("websocket: closed by the peer", kv::ErrorKind::kEOF);
    if (ec == websocket::error::message_too_big) {
      return kv::Errorf("websocket: message larger than %d bytes", kWsMaxMessageSize);
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return kv::Error("unexpected EOF", kv::ErrorKind::kEOF);
    }
    return kv::Errorf("websocket: %s", ec.message());
  }

  kv::Error shutdown() {
    {
      std::lock_guard lk(mu);
      if (closed) return {};
      closed = true;
    }
    asio::post(ioc, [this] {
      error_code ignored;
      socket().close(ignored);
    });
    work.reset();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    return {};
  }

  // Starts an operation on the io thread and waits for it, or for the deadline.
  kv::Result<size_t> run(bool reading, std::function<void(Done)> begin) {
    struct Op {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      error_code ec;
      size_t n = 0;
    };
    auto op = std::make_shared<Op>();
    kv::Clock::time_point deadline;
    {
      // Posting under mu: shutdown() cannot stop the io thread before this op has run.
      std::lock_guard lk(mu);
      if (closed) return kv::Error::Closed();
      deadline = reading ? readDeadline : writeDeadline;
      asio::post(ioc, [begin = std::move(begin), op] {
        begin([op](error_code ec, size_t n) {
          std::lock_guard l(op->mu);
          op->ec = ec;
          op->n = n;
          op->done = true;
          op->cv.notify_all();
        });
      });
    }
    std::unique_lock lk(op->mu);
    auto isDone = [&] { return op->done; };
    if (deadline == kNoDeadline) {
      op->cv.wait(lk, isDone);
    } else if (!op->cv.wait_until(lk, deadline, isDone)) {
      lk.unlock();
      (void)shutdown();  // joins the io thread, so the op has finished after this
      return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
    }
    if (op->ec) {
      auto ec = op->ec;
      lk.unlock();
      return ioError(ec, reading);
    }
    return op->n;
  }
};

namespace {

template <class Next>
struct WsImpl final : WsConn::Impl {
  websocket::stream<Next> ws;

  WsImpl()
    requires(!kIsTls<Next>)
      : ws(ioc) {}
  explicit WsImpl(std::unique_ptr<ssl::context> ctx)
    requires kIsTls<Next>
      : Impl(std::move(ctx)), ws(ioc, *tls) {}

  tcp::socket& socket() override { return beast::get_lowest_layer(ws); }
  // Whole-message reads grow the buffer by 1.5 KiB per socket read; reading in large pieces
  // until the message is done keeps a socket read per 64 KiB. read_message_max still applies.
  void asyncRead(Done done) override {
    ws.async_read_some(pending.prepare(kReadChunk), [this, done = std::move(done)](error_code ec, size_t n) mutable {
      pending.commit(n);
      if (ec) return done(ec, 0);
      if (!ws.is_message_done()) return asyncRead(std::move(done));
      done({}, pending.size());
    });
  }
  void asyncWrite(asio::const_buffer b, Done done) override { ws.async_write(b, std::move(done)); }
  websocket::close_reason closeReason() const override { return ws.reason(); }

  void configure(const DialOptions& o) {
    ws.read_message_max(kWsMaxMessageSize);
    ws.auto_fragment(false);
    // Client frames are masked through this buffer; 4 KiB default costs a syscall per 4 KiB.
    ws.write_buffer_bytes(kMaskBuffer);
    ws.binary(true);
    HeaderMap headers = o.headers;
    std::string protocols;
    for (const auto& p : o.subprotocols) protocols += (protocols.empty() ? "" : ",") + p;
    ws.set_option(websocket::stream_base::decorator([headers, protocols](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
      for (const auto& [name, values] : headers) {
        if (iequals(name, "Host")) continue;
        for (const auto& v : values) req.insert(name, v);
      }
    }));
  }

  awaitable<kv::Error> dial(DialGuard& g, const DialOptions& o, const Hop& target, std::string hostHeader,
                            const std::optional<asio::ip::address>& local) {
    if (auto err = co_await openStream(ws.next_layer(), g, target, o.proxy, local)) co_return err;
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, hostHeader, requestTarget(o.server), kAwait);
    if (ec) co_return mapHandshakeError(ec);
    // From here on only the closing handshake a peer starts has a time limit.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    co_return kv::Error();
  }
};

template <class Impl>
kv::Result<std::shared_ptr<WsConn>> dialWith(std::unique_ptr<Impl> im, const DialOptions& o, const Hop& target,
                                             const std::string& hostHeader,
                                             const std::optional<asio::ip::address>& local) {
  im->configure(o);
  auto err = runBounded(
      im->ioc, im->socket(), o.handshakeTimeout,
      [&](DialGuard& g) { return im->dial(g, o, target, hostHeader, local); },
      [&] { return kv::Errorf("websocket: no answer from %s within %s", o.server.String(), o.handshakeTimeout); });
  if (err) {
    error_code ignored;
    im->socket().close(ignored);
    return err;
  }
  im->start();
  return std::make_shared<WsConn>(std::move(im));
}

// Header names the handshake sets itself.
constexpr const char* kReservedHeaders[] = {"Upgrade", "Connection", "Sec-Websocket-Key", "Sec-Websocket-Version",
                                            "Sec-Websocket-Extensions", "Sec-Websocket-Protocol"};

}  // namespace

kv::Result<std::shared_ptr<WsConn>> DialWebSocket(const DialOptions& o) {
  if (o.server.scheme != "ws" && o.server.scheme != "wss") return kv::Error("malformed ws or wss URL");
  for (const auto& [name, values] : o.headers) {
    for (const char* reserved : kReservedHeaders) {
      if (iequals(name, reserved)) return kv::Errorf("websocket: duplicate header not allowed: %s", name);
    }
  }
  std::optional<asio::ip::address> local;
  if (!o.bindInterface.empty()) {
    auto ip = localAddrForInterface(o.bindInterface, o.logger);
    if (!ip) return ip.error();
    error_code ec;
    local = asio::ip::make_address(*ip, ec);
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

  if (o.server.scheme == "ws") {
    return dialWith(std::make_unique<WsImpl<tcp::socket>>(), o, target, hostHeader, local);
  }
  auto ctx = makeTlsContext(o.caFile);
  if (!ctx) return ctx.error();
  return dialWith(std::make_unique<WsImpl<TlsStream>>(std::move(*ctx)), o, target, hostHeader, local);
}

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() { (void)impl_->shutdown(); }

kv::Result<size_t> WsConn::read(uint8_t* buf, size_t len) {
  auto& p = impl_->pending;
  if (p.size() == 0) {
    if (p.capacity() > kKeepReadBuffer) p.shrink_to_fit();
    auto r = impl_->run(true, [im = impl_.get()](Impl::Done done) { im->asyncRead(std::move(done)); });
    if (!r) return r.error();
    if (p.size() == 0) return size_t{0};  // an empty message
  }
  size_t n = std::min(len, p.size());
  std::memcpy(buf, p.data().data(), n);
  p.consume(n);
  return n;
}

kv::Result<size_t> WsConn::write(const uint8_t* buf, size_t len) {
  auto r = impl_->run(false, [im = impl_.get(), b = asio::const_buffer(buf, len)](Impl::Done done) {
    im->asyncWrite(b, std::move(done));
  });
  if (!r) return r.error();
  return len;
}

kv::Error WsConn::close() { return impl_->shutdown(); }
std::string WsConn::localAddr() const { return impl_->local; }
std::string WsConn::remoteAddr() const { return impl_->remote; }

void WsConn::setDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu);
  impl_->readDeadline = impl_->writeDeadline = t;
}
void WsConn::setReadDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu);
  impl_->readDeadline = t;
}
void WsConn::setWriteDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu);
  impl_->writeDeadline = t;
}

namespace {

template <class S>
awaitable<kv::Error> headOver(S& s, DialGuard& g, const kv::URL& url, HttpHeadResponse& out) {
  const Hop target{url.Hostname(), portOf(url)};
  if (auto err = co_await openStream(s, g, target, std::nullopt, std::nullopt)) co_return err;
  http::request<http::empty_body> req{http::verb::head, requestTarget(url), 11};
  req.set(http::field::host, url.host);
  auto [wec, wn] = co_await http::async_write(s, req, kAwait);
  if (wec) co_return kv::Error(wec.message());
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a HEAD answer has no body whatever its headers say
  auto [rec, rn] = co_await http::async_read(s, buf, parser, kAwait);
  if (rec) co_return kv::Error(rec.message());
  const auto& res = parser.get();
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  co_return kv::Error();
}

template <class S>
kv::Result<HttpHeadResponse> headWith(asio::io_context& ioc, S& s, const kv::URL& url, kv::Duration timeout) {
  HttpHeadResponse out;
  auto err = runBounded(
      ioc, beast::get_lowest_layer(s), timeout, [&](DialGuard& g) { return headOver(s, g, url, out); },
      [&] { return kv::Errorf("no answer from %s within %s", url.host, timeout); });
  if (err) return err;
  return out;
}

}  // namespace

kv::Result<HttpHeadResponse> HttpHead(const kv::URL& url, kv::Duration timeout, const std::string& caFile) {
  asio::io_context ioc{1};
  if (url.scheme == "http") {
    tcp::socket s(ioc);
    return headWith(ioc, s, url, timeout);
  }
  if (url.scheme != "https") return kv::Errorf("unsupported protocol scheme %q", url.scheme);
  auto ctx = makeTlsContext(caFile);
  if (!ctx) return ctx.error();
  TlsStream s(ioc, **ctx);
  return headWith(ioc, s, url, timeout);
}

}  // namespace kivet
