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
#include <cerrno>
#include <charconv>
#include <deque>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "lib/crypto/random.h"
#include "lib/net/ip.h"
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
constexpr size_t kReadChunk = 64 * 1024;
// Each way, bytes queued between the io thread and the caller. Small enough that a slow reader
// still holds the peer back through TCP.
constexpr size_t kQueueBytes = 1 << 20;
// How long close() lets messages write() accepted leave before it drops the connection.
constexpr auto kFlushTime = std::chrono::seconds(1);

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
  bool canceled = false;
};

awaitable<kv::Error> connectTcp(tcp::socket& sock, DialGuard& g, const std::string& host,
                                const std::string& port,
                                const std::optional<asio::ip::address>& local) {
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

// Runs make() on ioc on this thread; the timeout, or ctx ending, closes the socket and ends
// every step.
kv::Error runBounded(asio::io_context& ioc, tcp::socket& sock, kv::Duration timeout, const kv::ContextPtr& ctx,
                     const std::function<awaitable<kv::Error>(DialGuard&)>& make,
                     const std::function<kv::Error()>& timeoutError) {
  auto canceled = [&ctx] { return ctx->err().rewrap("websocket: dial: " + ctx->err().text(), ctx->err().kind()); };
  if (ctx && ctx->done()) return canceled();
  DialGuard g;
  g.socket = &sock;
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
  asio::co_spawn(ioc, make(g), [&](std::exception_ptr ep, kv::Error err) {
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
  if (g.canceled || (ctx && ctx->done() && result)) return canceled();
  if (g.timedOut) return timeoutError();
  return result;
}

kv::Error mapHandshakeError(const error_code& ec) {
  if (ec == websocket::condition::handshake_failed) return kv::Error("websocket: bad handshake");
  return kv::Errorf("websocket: %s", ec.message());
}

}  // namespace

// A received message, with room before it where the reader can put the unread end of the
// message before, so that an SSH packet split between the two can be used in one piece.
class MessageBuffer {
 public:
  static constexpr size_t kHeadroom = 16 * 1024;

  MessageBuffer() = default;
  MessageBuffer(MessageBuffer&& o) noexcept { *this = std::move(o); }
  MessageBuffer& operator=(MessageBuffer&& o) noexcept {
    mem_ = std::move(o.mem_);
    cap_ = std::exchange(o.cap_, 0);
    begin_ = std::exchange(o.begin_, kHeadroom);
    end_ = std::exchange(o.end_, kHeadroom);
    return *this;
  }

  size_t size() const { return end_ - begin_; }
  size_t capacity() const { return cap_; }
  uint8_t* data() { return mem_.get() + begin_; }
  asio::mutable_buffer prepare(size_t n) {
    if (end_ + n > cap_) grow(end_ + n);
    return {mem_.get() + end_, n};
  }
  void commit(size_t n) { end_ += n; }
  void consume(size_t n) { begin_ += n; }
  void clear() { begin_ = end_ = kHeadroom; }
  // Only before anything was consumed, and only what fits the room.
  bool prepend(std::span<const uint8_t> bytes) {
    if (cap_ < kHeadroom || begin_ != kHeadroom || bytes.size() > kHeadroom) return false;
    begin_ -= bytes.size();
    if (!bytes.empty()) std::memcpy(mem_.get() + begin_, bytes.data(), bytes.size());
    return true;
  }

 private:
  void grow(size_t need) {
    const size_t cap = std::max(need, cap_ + cap_ / 2);
    auto mem = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (end_ > begin_) std::memcpy(mem.get() + begin_, mem_.get() + begin_, end_ - begin_);
    mem_ = std::move(mem);
    cap_ = cap;
  }

  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_ = 0;
  size_t begin_ = kHeadroom, end_ = kHeadroom;
};

// Shared by both stream kinds. The io thread reads ahead into `rx` and sends what write()
// queued in `tx`, so a read or write only waits on the other thread when its queue is empty
// or full. `mu` guards every field from `closed` to `restWaiting`; `rxCur` and `rxPrev` belong
// to the reading thread, `txLent`, `txHead` and the mask pool to the writing one, and the
// stream, `rxNext`, `txCur` and `lingering` to the io thread.
struct WsConn::Impl {
  // A message is held in its own buffer; buffers go back to a pool, so steady traffic
  // allocates nothing. The pool keeps at most a queue's worth of capacity.
  template <class Buffer>
  struct Pool {
    std::vector<Buffer> free;
    size_t bytes = 0;
    Buffer take() {
      if (free.empty()) return {};
      Buffer b = std::move(free.back());
      free.pop_back();
      bytes -= b.capacity();
      return b;
    }
    void give(Buffer b) {
      b.clear();
      if (b.capacity() == 0 || b.capacity() > kKeepReadBuffer || bytes + b.capacity() > kQueueBytes) return;
      bytes += b.capacity();
      free.push_back(std::move(b));
    }
  };

  asio::io_context ioc{1};
  std::unique_ptr<ssl::context> tls;  // outlives the stream of the derived class
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::steady_timer linger{ioc};
  std::jthread thread;
  std::mutex mu;
  std::condition_variable readCv, writeCv, directCv;
  bool closed = false;
  kv::Clock::time_point readDeadline = kNoDeadline;
  kv::Clock::time_point writeDeadline = kNoDeadline;
  std::deque<MessageBuffer> rx;
  size_t rxBytes = 0;
  bool rxPaused = false;  // the io thread stopped reading ahead until the reader catches up
  bool rxEnded = false;   // rxError is final; nothing follows what is in rx
  kv::Error rxError;
  bool readerWaiting = false;
  Pool<MessageBuffer> rxFree;
  std::deque<beast::flat_buffer> tx;
  size_t txBytes = 0;  // queued plus the message being sent
  bool writing = false;  // the io thread is sending; it picks up what is queued meanwhile
  kv::Error txError;   // a failed send, told by the next write or read
  bool writerWaiting = false;
  size_t writerNeed = 0;
  Pool<beast::flat_buffer> txFree;
  // Over a plain socket a writing thread sends a frame itself when nothing else is being
  // written, saving the hand-off to the io thread; only what the socket does not take at once
  // is left to the io thread. The socket's second descriptor is for that: the library may
  // close the first on the io thread, and a number closed under a send could be reused. The
  // gate (the io thread's writes) and a direct send never overlap, and after the library's
  // close frame no data frame follows.
  int directFd = -1;
  bool directBusy = false;   // a writing thread is sending
  bool gateBusy = false;     // the gate is writing
  bool gateWaiting = false;  // the gate has a write waiting for the direct send to end
  bool wsClosing = false;    // the library's close frame is on its way
  bool restWaiting = false;  // a direct send left the rest of its frame to the gate

  MessageBuffer rxCur;
  MessageBuffer rxPrev;  // the message before rxCur, kept while a lent view may reach into it
  beast::flat_buffer txLent;  // the writing thread's, between reserve() and queue()
  size_t txHead = 0;          // the length of its frame header
  // The writing thread's random bytes for masking keys.
  std::array<uint8_t, 256> maskPool{};
  size_t maskUsed = sizeof(maskPool);
  MessageBuffer rxNext;
  beast::flat_buffer txCur;
  bool lingering = false;
  std::string local, remote;

  explicit Impl(std::unique_ptr<ssl::context> ctx = nullptr) : tls(std::move(ctx)) {}
  virtual ~Impl() { closeDirect(); }
  virtual tcp::socket& socket() = 0;
  virtual bool plain() const = 0;  // no TLS over the socket
  virtual void readMore() = 0;     // io thread: reads the next message into rxNext
  // io thread: sends txCur, a whole frame or (rest) the rest of one a direct send began.
  virtual void sendNext(bool rest) = 0;
  virtual void resumeGate() = 0;   // io thread: starts the gate's waiting write

  // The queue's own cost of a message, so empty ones count against the bound too.
  static size_t charge(size_t n) { return n + 64; }

  // Fails when the peer is already gone (a reset right after the upgrade).
  kv::Error start() {
    error_code lec, rec;
    auto l = socket().local_endpoint(lec);
    auto r = socket().remote_endpoint(rec);
    if (lec || rec) return kv::Errorf("websocket: connection lost after the upgrade: %s", (lec ? lec : rec).message());
    local = endpointText(l);
    remote = endpointText(r);
#ifndef _WIN32
    if (plain()) directFd = ::fcntl(socket().native_handle(), F_DUPFD_CLOEXEC, 0);
#endif
    work.emplace(asio::make_work_guard(ioc));
    asio::post(ioc, [this] { readMore(); });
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
    return {};
  }

  // io thread. reading: the close reason is written by read operations, so only the read
  // side may look.
  kv::Error ioError(const error_code& ec, bool reading, const websocket::close_reason& r) {
    // Once the peer's close frame arrived, a failing reply to it does not change the story.
    if (reading && (ec == websocket::error::closed || r.code != websocket::close_code::none)) {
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

  // io thread, after a read of one whole message (or its failure) into rxNext.
  void onMessage(const error_code& ec, const websocket::close_reason& r) {
    bool wake, more = false;
    {
      std::lock_guard lk(mu);
      if (ec) {
        rxEnded = true;
        rxError = ioError(ec, true, r);
      } else {
        rxBytes += charge(rxNext.size());
        rx.push_back(std::move(rxNext));
        rxNext = rxFree.take();
        more = rxBytes < kQueueBytes;
        rxPaused = !more;
      }
      wake = readerWaiting;
      readerWaiting = false;
    }
    if (wake) readCv.notify_one();
    if (more) readMore();
  }

  // io thread: takes the next queued message into txCur, or says the queue is done.
  bool nextToSend() {
    std::lock_guard lk(mu);
    if (tx.empty()) {
      writing = false;
      return false;
    }
    txCur = std::move(tx.front());
    tx.pop_front();
    return true;
  }

  // io thread, after sending txCur (or failing to).
  void onSent(const error_code& ec) {
    bool wakeWriter, wakeReader = false, more = false;
    {
      std::lock_guard lk(mu);
      txBytes -= charge(txCur.size());
      txFree.give(std::move(txCur));
      if (ec) wakeReader = failSendLocked(ec);
      wakeWriter = writerWaiting && (ec || roomFor(writerNeed));
      if (wakeWriter) writerWaiting = false;
      if (!ec && !tx.empty()) {
        txCur = std::move(tx.front());
        tx.pop_front();
        more = true;
      } else {
        writing = false;
      }
    }
    if (wakeWriter) writeCv.notify_one();
    if (wakeReader) readCv.notify_one();
    if (more) return sendNext(false);
    if (lingering) closeSocket();
  }

  // mu held: a send failed; the queue is dropped and the next write or read tells. Says
  // whether the reader waits to be told.
  bool failSendLocked(const error_code& ec) {
    if (!txError) txError = ioError(ec, false, {});
    for (auto& b : tx) txFree.give(std::move(b));
    tx.clear();
    txBytes = 0;
    return std::exchange(readerWaiting, false);
  }

  // mu held. Half a queue must be free before a blocked writer goes on, so it wakes once per
  // many messages rather than once per message; a message above the bound waits for an empty queue.
  bool roomFor(size_t need) const {
    return txBytes == 0 || (txBytes <= kQueueBytes / 2 && txBytes + need <= kQueueBytes);
  }

  // io thread.
  void closeSocket() {
    lingering = false;
    linger.cancel();
    {
      std::lock_guard lk(mu);
      closeDirect();  // no direct send runs once shutdown() has begun
    }
    error_code ignored;
    socket().close(ignored);
  }

  void closeDirect() {
#ifndef _WIN32
    if (directFd >= 0) ::close(directFd);
#endif
    directFd = -1;
  }

  // io thread: whether the gate may write now (rest: the rest of a direct send's frame); if
  // not, the direct send resumes it when done.
  bool gateMayWrite(bool rest) {
    std::lock_guard lk(mu);
    if (directBusy || (restWaiting && !rest)) {
      gateWaiting = true;
      return false;
    }
    if (rest) restWaiting = false;
    gateWaiting = false;
    gateBusy = true;
    return true;
  }
  void gateIdle() {
    std::lock_guard lk(mu);
    gateBusy = false;
  }
  void gateClosing() {
    std::lock_guard lk(mu);
    wsClosing = true;
  }

  // flush: what write() already accepted still goes out, for at most kFlushTime.
  kv::Error shutdown(bool flush) {
    {
      // Posting under mu: no write() can queue a message after the close is decided.
      std::unique_lock lk(mu);
      if (closed) return {};
      closed = true;
      readerWaiting = writerWaiting = false;
      // A direct send under way may leave a rest for the io thread, which must still be
      // running for it; once it ends, `writing` tells whether the close waits for a flush.
      directCv.wait(lk, [&] { return !directBusy; });
      asio::post(ioc, [this, flush] {
        bool sending;
        {
          std::lock_guard l(mu);
          sending = writing;
        }
        if (!flush || !sending) return closeSocket();
        lingering = true;
        linger.expires_after(kFlushTime);
        linger.async_wait([this](error_code ec) {
          if (!ec && lingering) closeSocket();
        });
      });
    }
    readCv.notify_all();
    writeCv.notify_all();
    work.reset();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    return {};
  }

  kv::Error timedOut() {
    (void)shutdown(false);
    return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
  }

  // Moves the next message into rxCur, waiting for one if need be. keep: the finished message
  // stays in rxPrev until the next call.
  kv::Error nextMessage(bool keep = false) {
    std::unique_lock lk(mu);
    if (closed) return kv::Error::Closed();
    rxFree.give(std::move(rxPrev));
    if (keep) {
      rxPrev = std::move(rxCur);
      rxCur = MessageBuffer();
    } else {
      rxFree.give(std::move(rxCur));
    }
    auto ready = [&] { return closed || !rx.empty() || rxEnded || txError; };
    if (!ready()) {
      const auto deadline = readDeadline;
      readerWaiting = true;
      if (deadline == kNoDeadline) {
        readCv.wait(lk, ready);
      } else if (!readCv.wait_until(lk, deadline, ready)) {
        readerWaiting = false;
        lk.unlock();
        return timedOut();
      }
      readerWaiting = false;
    }
    if (closed) return kv::Error::Closed();
    if (rx.empty()) return rxEnded ? rxError : txError;
    rxCur = std::move(rx.front());
    rx.pop_front();
    rxBytes -= charge(rxCur.size());
    if (rxPaused && rxBytes <= kQueueBytes / 2) {
      rxPaused = false;
      asio::post(ioc, [this] { readMore(); });
    }
    return {};
  }

  // Writing thread: waits for room for a message of len bytes and hands out its buffer.
  kv::Result<uint8_t*> reserve(size_t len) {
    std::unique_lock lk(mu);
    if (closed) return kv::Error::Closed();
    if (txError) return txError;
    const size_t need = charge(frameHeadLen(len) + len);
    if (!roomFor(need)) {
      auto ready = [&] { return closed || txError || roomFor(need); };
      const auto deadline = writeDeadline;
      writerWaiting = true;
      writerNeed = need;
      if (deadline == kNoDeadline) {
        writeCv.wait(lk, ready);
      } else if (!writeCv.wait_until(lk, deadline, ready)) {
        writerWaiting = false;
        lk.unlock();
        return timedOut();
      }
      writerWaiting = false;
      if (closed) return kv::Error::Closed();
      if (txError) return txError;
    }
    // Only this thread adds to the queue, so the room taken here stays ours until queue().
    txBytes += need;
    txLent = txFree.take();
    lk.unlock();
    // Room for the frame header before the message, written by queue().
    txHead = frameHeadLen(len);
    auto* p = static_cast<uint8_t*>(txLent.prepare(txHead + len).data());
    txLent.commit(txHead + len);  // filled by the caller before queue()
    return p + txHead;
  }

  // The header of a final binary frame of n bytes, masked (RFC 6455 §5.2).
  static size_t frameHeadLen(size_t n) { return n < 126 ? 6 : n <= 0xffff ? 8 : 14; }

  // Writing thread: the frame header before txLent's message, and the message masked in place
  // (the buffer is ours). False when no masking key can be had.
  bool frameLent() {
    if (maskUsed + 4 > maskPool.size()) {
      if (kv::crypto::randomBytes(maskPool)) return false;
      maskUsed = 0;
    }
    const uint8_t* key = maskPool.data() + maskUsed;
    maskUsed += 4;
    auto* head = static_cast<uint8_t*>(txLent.data().data());
    const size_t n = txLent.size() - txHead;
    size_t h = 0;
    head[h++] = 0x82;  // FIN, binary
    if (n < 126) {
      head[h++] = static_cast<uint8_t>(0x80 | n);
    } else if (n <= 0xffff) {
      head[h++] = 0x80 | 126;
      head[h++] = static_cast<uint8_t>(n >> 8);
      head[h++] = static_cast<uint8_t>(n);
    } else {
      head[h++] = 0x80 | 127;
      for (int i = 7; i >= 0; i--) head[h++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * i));
    }
    std::memcpy(head + h, key, 4);
    maskInPlace(head + txHead, n, key);
    return true;
  }

  static void maskInPlace(uint8_t* p, size_t n, const uint8_t key[4]) {
    uint64_t k;
    std::memcpy(&k, key, 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&k) + 4, key, 4);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      v ^= k;
      std::memcpy(p + i, &v, 8);
    }
    for (; i < n; i++) p[i] ^= key[i % 4];
  }

  // Writing thread, with lk held and the socket free: sends txLent as far as the socket takes
  // it without blocking and leaves the rest to the io thread.
  void sendDirect(std::unique_lock<std::mutex>& lk) {
    directBusy = true;
    lk.unlock();
    const auto* p = static_cast<const uint8_t*>(txLent.data().data());
    const size_t n = txLent.size();
    std::ptrdiff_t w = 0;
#ifndef _WIN32
    do {
      w = ::send(directFd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    const int err = w < 0 ? errno : 0;
#else
    const int err = EAGAIN;
#endif
    lk.lock();
    directBusy = false;
    directCv.notify_all();
    bool done = true;
    if (err != 0 && err != EAGAIN && err != EWOULDBLOCK) {
      txFree.give(std::move(txLent));
      if (failSendLocked(error_code(err, asio::error::get_system_category()))) readCv.notify_one();
    } else if (static_cast<size_t>(std::max<std::ptrdiff_t>(w, 0)) == n) {
      txBytes -= charge(n);
      txFree.give(std::move(txLent));
    } else {
      // The rest goes first, before a write the gate may have waiting: part of the frame is out.
      const size_t sent = static_cast<size_t>(std::max<std::ptrdiff_t>(w, 0));
      txLent.consume(sent);
      txBytes -= sent;
      tx.push_back(std::move(txLent));
      restWaiting = true;
      startSending(true);
      done = false;
    }
    if (done && gateWaiting) asio::post(ioc, [this] { resumeGate(); });
  }

  // mu held, the io thread not sending: it sends what is queued (rest: see sendNext).
  void startSending(bool rest) {
    writing = true;
    asio::post(ioc, [this, rest] {
      if (nextToSend()) return sendNext(rest);
      if (lingering) closeSocket();
    });
  }

  // Writing thread: sends (or, with send false, gives back) what reserve() handed out.
  kv::Error queue(bool send) {
    const bool framed = !send || frameLent();  // before the lock: the buffer is this thread's
    std::unique_lock lk(mu);
    if (closed) return kv::Error::Closed();
    // No masking key: nothing more can be sent, as after a failed send.
    if (!framed && !txError && failSendLocked(asio::error::no_memory)) readCv.notify_one();
    if (txError || !send) {  // a failed send emptied the queue and its count meanwhile
      if (!txError) txBytes -= charge(txLent.size());
      txFree.give(std::move(txLent));
      return send ? txError : kv::Error();
    }
    if (directFd >= 0 && !writing && !gateBusy && !gateWaiting && !wsClosing) {
      sendDirect(lk);
      return txError;  // set when the send failed
    }
    tx.push_back(std::move(txLent));
    if (!writing) startSending(false);
    return {};
  }

  // Reading thread: up to len bytes of the current message, waiting for one if need be.
  kv::Result<std::span<uint8_t>> take(size_t len) {
    if (rxCur.size() == 0) {
      if (auto err = nextMessage()) return err;
    }
    return takeCurrent(len);
  }

  // Reading thread: take() for a caller holding `carry`, the unread end of its last view.
  kv::Result<kv::Stream::Lent> takeJoined(std::span<const uint8_t> carry, size_t len) {
    if (rxCur.size() == 0) {
      if (auto err = nextMessage(true)) return err;
      if (!rxCur.prepend(carry)) return kv::Stream::Lent{takeCurrent(len), false};
      rxCur.consume(carry.size());
    } else if (carry.data() + carry.size() != rxCur.data()) {
      return kv::Stream::Lent{takeCurrent(len), false};
    }
    // carry now ends where the unread bytes begin.
    auto got = takeCurrent(len);
    return kv::Stream::Lent{{got.data() - carry.size(), carry.size() + got.size()}, true};
  }

  // Reading thread: up to len unread bytes of rxCur. They are ours: the buffer goes back to the
  // io thread only at a later message.
  std::span<uint8_t> takeCurrent(size_t len) {
    const size_t n = std::min(len, rxCur.size());
    std::span<uint8_t> out(rxCur.data(), n);
    rxCur.consume(n);
    return out;
  }
};

namespace {

using WriteDone = std::function<void(error_code, size_t)>;

// The stream under the WebSocket. Data frames are written to it directly, masked in place,
// rather than through the WebSocket library, which would first copy every byte into a masking
// buffer of its own (a quarter of the agent's CPU on a busy tunnel); the library's own writes
// (the upgrade request, pong and close replies) still come through async_write_some. One write
// at a time reaches the stream, and whole, so a reply never lands inside a data frame. io thread.
template <class Next>
class WriteGate {
 public:
  using executor_type = typename Next::executor_type;
  template <class... Args>
  explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return next_.async_read_some(b, std::forward<Handler>(h));
  }
  // The library's writes, copied (they are small) and written whole in turn.
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          Job j;
          j.copy.resize(asio::buffer_size(buffers));
          asio::buffer_copy(asio::buffer(j.copy), buffers);
          j.bytes = asio::buffer(j.copy);
          // After our close frame nothing else may follow, and the library's teardown that
          // comes next writes to the stream by itself.
          if (!j.copy.empty() && (j.copy[0] & 0x8f) == 0x88) {
            closing_ = true;
            owner_->gateClosing();
          }
          // Held by pointer: the library's handlers move but do not copy.
          j.done = [h = std::make_shared<decltype(handler)>(std::move(handler))](error_code ec, size_t n) {
            std::move (*h)(ec, n);
          };
          enqueue(std::move(j));
        },
        h, b);
  }
  // A whole frame whose bytes stay valid until done runs; rest: the rest of a frame a direct
  // send began, which goes before everything else.
  void writeFrame(asio::const_buffer frame, WriteDone done, bool rest) {
    if (closing_ && !rest) {
      asio::post(next_.get_executor(), [done = std::move(done)] { done(websocket::error::closed, 0); });
      return;
    }
    Job j;
    j.bytes = frame;
    j.done = std::move(done);
    if (rest) {
      jobs_.push_front(std::move(j));  // the gate waits for it, so it is not writing
      startNext(true);
      return;
    }
    enqueue(std::move(j));
  }
  void setOwner(WsConn::Impl* owner) { owner_ = owner; }
  // After a direct send that a write of the gate waited for.
  void resume() {
    if (!busy_) startNext();
  }

 private:
  struct Job {
    std::vector<uint8_t> copy;
    asio::const_buffer bytes;
    WriteDone done;
  };
  void enqueue(Job j) {
    jobs_.push_back(std::move(j));
    if (!busy_) startNext();
  }
  void startNext(bool rest = false) {
    busy_ = false;
    if (jobs_.empty()) return owner_->gateIdle();
    if (!owner_->gateMayWrite(rest)) return;
    busy_ = true;
    asio::async_write(next_, jobs_.front().bytes, [this](error_code ec, size_t n) {
      Job j = std::move(jobs_.front());
      jobs_.pop_front();
      startNext();
      j.done(ec, n);  // last: the handler may end the stream and this with it
    });
  }

  Next next_;
  WsConn::Impl* owner_ = nullptr;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool closing_ = false;
};

// The library closes the connection through these at the end of a closing handshake.
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteGate<Next>& s, Handler&& h) {
  using beast::async_teardown;
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}
template <class Next>
void teardown(beast::role_type role, WriteGate<Next>& s, error_code& ec) {
  using beast::teardown;
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next>
struct WsImpl final : WsConn::Impl {
  websocket::stream<WriteGate<Next>> ws;

  WsImpl()
    requires(!kIsTls<Next>)
      : ws(ioc) {
    ws.next_layer().setOwner(this);
  }
  explicit WsImpl(std::unique_ptr<ssl::context> ctx)
    requires kIsTls<Next>
      : Impl(std::move(ctx)), ws(ioc, *tls) {
    ws.next_layer().setOwner(this);
  }

  tcp::socket& socket() override { return beast::get_lowest_layer(ws); }
  bool plain() const override { return !kIsTls<Next>; }
  // Whole-message reads grow the buffer by 1.5 KiB per socket read; reading in large pieces
  // until the message is done keeps a socket read per 64 KiB. Once a frame's length is known,
  // the rest of it is asked for at once, so a pooled buffer fits its next message without
  // growing. read_message_max still applies.
  void readMore() override {
    const size_t want = std::min(ws.read_size_hint(kReadChunk), kWsMaxMessageSize);
    ws.async_read_some(rxNext.prepare(want), [this](error_code ec, size_t n) {
      rxNext.commit(n);
      if (!ec && !ws.is_message_done()) return readMore();
      onMessage(ec, ws.reason());
    });
  }
  // txCur holds a whole frame, or the rest of one (see frameLent and sendDirect).
  void sendNext(bool rest) override {
    ws.next_layer().writeFrame(txCur.data(), [this](error_code ec, size_t) { onSent(ec); }, rest);
  }
  void resumeGate() override { ws.next_layer().resume(); }

  void configure(const DialOptions& o) {
    ws.read_message_max(kWsMaxMessageSize);
    ws.auto_fragment(false);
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
    if (auto err = co_await openStream(ws.next_layer().next_layer(), g, target, o.proxy, local)) co_return err;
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
      im->ioc, im->socket(), o.handshakeTimeout, o.ctx,
      [&](DialGuard& g) { return im->dial(g, o, target, hostHeader, local); },
      [&] { return kv::Errorf("websocket: no answer from %s within %s", o.server.String(), o.handshakeTimeout); });
  if (err) {
    error_code ignored;
    im->socket().close(ignored);
    return err;
  }
  if (auto e = im->start()) {
    error_code ignored;
    im->socket().close(ignored);
    return e;
  }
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

WsConn::~WsConn() { (void)impl_->shutdown(true); }

kv::Result<size_t> WsConn::read(uint8_t* buf, size_t len) {
  auto got = impl_->take(len);
  if (!got) return got.error();
  if (!got->empty()) std::memcpy(buf, got->data(), got->size());
  return got->size();
}

kv::Result<size_t> WsConn::write(const uint8_t* buf, size_t len) {
  auto p = impl_->reserve(len);
  if (!p) return p.error();
  if (len) std::memcpy(*p, buf, len);
  if (auto err = impl_->queue(true)) return err;
  return len;
}

kv::Result<std::span<uint8_t>> WsConn::lendRead(size_t len) { return impl_->take(len); }
kv::Result<kv::Stream::Lent> WsConn::lendReadJoined(std::span<const uint8_t> carry, size_t len) {
  return impl_->takeJoined(carry, len);
}
kv::Result<uint8_t*> WsConn::lendWrite(size_t n) { return impl_->reserve(n); }
kv::Error WsConn::sendLent(bool send) { return impl_->queue(send); }

kv::Error WsConn::close() { return impl_->shutdown(true); }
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
kv::Result<HttpHeadResponse> headWith(asio::io_context& ioc, S& s, const kv::URL& url, kv::Duration timeout,
                                      const kv::ContextPtr& ctx) {
  HttpHeadResponse out;
  auto err = runBounded(
      ioc, beast::get_lowest_layer(s), timeout, ctx, [&](DialGuard& g) { return headOver(s, g, url, out); },
      [&] { return kv::Errorf("no answer from %s within %s", url.host, timeout); });
  if (err) return err;
  return out;
}

}  // namespace

kv::Result<HttpHeadResponse> HttpHead(const kv::URL& url, kv::Duration timeout, const std::string& caFile,
                                      const kv::ContextPtr& ctx) {
  asio::io_context ioc{1};
  if (url.scheme == "http") {
    tcp::socket s(ioc);
    return headWith(ioc, s, url, timeout, ctx);
  }
  if (url.scheme != "https") return kv::Errorf("unsupported protocol scheme %q", url.scheme);
  auto tls = makeTlsContext(caFile);
  if (!tls) return tls.error();
  TlsStream s(ioc, **tls);
  return headWith(ioc, s, url, timeout, ctx);
}

}  // namespace kivet
