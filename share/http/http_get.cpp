// One io_context per request on the caller's thread: the request is short and rare, so no
// thread is kept for it between look-ups.
#include "share/http/http_get.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <type_traits>

#include "lib/base/format.h"
#include "lib/net/hostport.h"
#include "lib/net/url.h"
#include "share/http/tls_client.h"
#include "share/tcp_stream.h"

namespace kivet::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using TlsStream = ssl::stream<tcp::socket>;

// A named namespace: coroutine frames of templates may not hold types of an unnamed one.
namespace getimpl {

// Each co_await with this token yields its error code as a value to unpack, so a failed step is
// handled by a plain test instead of an exception.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What the time limit and the caller's context need to cut the exchange short. Touched on the
// io thread only.
struct Guard {
  tcp::socket* socket = nullptr;
  std::function<void()> stopDial;
  bool timedOut = false;
  bool canceled = false;
  bool headers = false;  // the answer's header has arrived
  // Does not stop the coroutine itself: stopping the dial or closing the socket makes the pending
  // step complete with an error, and the loop then returns by its ordinary path. The caller sets
  // timedOut or canceled first, as that error alone does not tell why the step failed.
  void abort() {
    error_code ignored;
    if (stopDial) stopDial();
    if (socket) socket->close(ignored);
  }
};

// One hop's URL with the parts the dial needs taken out; getLoop makes a new one for each
// redirect.
struct Target {
  kv::URL url;
  std::string host, port;
  bool tls = false;
};

kv::Result<Target> parseTarget(const std::string& text) {
  auto u = kv::ParseURL(text);
  if (!u) return u.error();
  Target t;
  t.url = u.value();
  if (t.url.scheme != "http" && t.url.scheme != "https") {
    return kv::Errorf("unsupported protocol scheme %q", t.url.scheme);
  }
  t.tls = t.url.scheme == "https";
  t.host = t.url.Hostname();
  if (t.host.empty()) return kv::Errorf("no Host in request URL");
  t.port = t.url.PortOrDefault();
  return t;
}

// A Location header against the URL it came from (RFC 9110 §10.2.2 allows references).
std::string resolveLocation(const Target& base, const std::string& loc) {
  if (loc.starts_with("http://") || loc.starts_with("https://")) return loc;
  std::string origin = base.url.scheme + "://" + base.url.host;
  // Tested before the single slash, which would match it too: "//b/x" names a new host and takes
  // only the scheme from the base.
  if (loc.starts_with("//")) return base.url.scheme + ":" + loc;
  if (loc.starts_with("/")) return origin + loc;
  // A relative reference replaces what follows the last slash: "c" against "/a/b" keeps "/a/" and
  // gives "/a/c". An empty base path has no slash and counts as "/".
  std::string path = base.url.rawPath.empty() ? base.url.path : base.url.rawPath;
  auto slash = path.rfind('/');
  return origin + (slash == std::string::npos ? "/" : path.substr(0, slash + 1)) + loc;
}

// The name selects the dial's network and also shows up in error texts such as "dial tcp6 ...".
const char* familyName(Family f) {
  switch (f) {
    case Family::V4:
      return "tcp4";
    case Family::V6:
      return "tcp6";
    default:
      return "tcp";
  }
}

// Starts the shared dial for a coroutine; a named type, as a coroutine frame may not hold a lambda's.
struct StartDial {
  tcp::socket& sock;
  Guard& g;
  std::string address;
  TcpDialOptions options;
  template <class Handler>
  void operator()(Handler handler) {
    // The completion handler can only be moved, while std::function needs a copyable callable, so
    // the callback holds it through a shared pointer.
    auto h = std::make_shared<Handler>(std::move(handler));
    g.stopDial = DialTcpAsync(sock, address, options, [h](kv::Error e) { (*h)(std::move(e)); });
  }
};

awaitable<kv::Error> dial(tcp::socket& sock, Guard& g, const Target& t, const GetOptions& o) {
  StartDial start{sock, g, kv::JoinHostPort(t.host, t.port),
                  {.network = familyName(o.family), .resolve = o.resolve, .plainTexts = o.head}};
  auto [err] = co_await asio::async_initiate<decltype(kAwait), void(kv::Error)>(std::move(start), kAwait);
  // The dial is over, so a later abort() has only the socket to close.
  g.stopDial = nullptr;
  co_return err;
}

// One request on one fresh connection, in the order dial, handshake (TLS streams only), request,
// header, body. An empty error is not proof of an answer: after an abort the caller must look at
// g's flags as well.
template <class S>
awaitable<kv::Error> exchange(S& s, Guard& g, const Target& t, const GetOptions& o, GetResponse& out,
                              std::string& location) {
  tcp::socket& sock = beast::get_lowest_layer(s);
  // Registered before the first wait, so that abort() can reach the socket during every later
  // step.
  g.socket = &sock;
  if (auto err = co_await dial(sock, g, t, o)) co_return err;
  // The limit or a cancel may strike after the dial succeeded but before this coroutine resumed.
  // The socket is closed by then, so nothing more is tried on it; getLoop sees the flags.
  if (g.timedOut || g.canceled) co_return kv::Error();
  if constexpr (std::is_same_v<S, TlsStream>) {
    // Must precede the handshake, which sends the server name and checks the certificate against
    // it.
    if (auto err = SetTlsPeer(s.native_handle(), t.host)) co_return err;
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, kAwait);
    if (hec) co_return TlsHandshakeError(s.native_handle(), t.host, hec.message());
  }
  bhttp::request<bhttp::empty_body> req{o.head ? bhttp::verb::head : bhttp::verb::get, t.url.RequestTarget(), 11};
  req.set(bhttp::field::host, t.url.host);
  // Credentials come from this hop's own URL, not from the one the caller first gave.
  if (t.url.user && !o.head) {
    req.set(bhttp::field::authorization, "Basic " + kv::Base64(t.url.user->username + ":" + t.url.user->password));
  }
  auto [wec, wn] = co_await bhttp::async_write(s, req, kAwait);
  if (wec) co_return kv::Error(wec.message());

  beast::flat_buffer buf;
  // With buffer_body the parser writes into memory handed to it piece by piece and stores no body
  // of its own, which lets the loop below stop at maxBody.
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);  // the prefix bound below is ours
  parser.skip(o.head);             // a HEAD answer has no body whatever its headers say
  auto [hec, hn] = co_await bhttp::async_read_header(s, buf, parser, kAwait);
  // end_of_stream means the server closed the connection before sending any part of an answer.
  if (hec) co_return kv::Error(hec == bhttp::error::end_of_stream ? "EOF" : hec.message());
  g.headers = true;
  const auto& res = parser.get();
  out.status = res.result_int();
  if (o.head) {
    out.reason = std::string(res.reason());
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (auto it = res.find(bhttp::field::location); it != res.end()) location = std::string(it->value());
  char chunk[4096];
  while (!parser.is_done() && out.body.size() < o.maxBody) {
    // The last piece shrinks to what maxBody still allows: with 16384 and full chunks of 4096, the
    // fourth brings the body to the limit and the loop ends.
    size_t room = std::min(sizeof chunk, o.maxBody - out.body.size());
    parser.get().body().data = chunk;
    parser.get().body().size = room;
    auto [rec, rn] = co_await bhttp::async_read(s, buf, parser, kAwait);
    // The parser leaves the unused room in size, so with room 4096 and 96 left, 4000 bytes are
    // appended. This comes before the error test because need_buffer arrives with a filled chunk.
    out.body.append(chunk, room - parser.get().body().size);
    // Not a failure: the chunk is full and the parser wants the next one.
    if (rec == bhttp::error::need_buffer) continue;
    if (rec) co_return kv::Error(rec == bhttp::error::partial_message ? "unexpected EOF" : rec.message());
  }
  out.truncated = !parser.is_done();
  co_return kv::Error();
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// tls is made on the first https hop (a redirect may lead there from http).
awaitable<kv::Error> getLoop(asio::io_context& ioc, std::unique_ptr<ssl::context>& tls, Guard& g, std::string& url,
                             const GetOptions& o, GetResponse& out) {
  for (int redirects = 0;; ++redirects) {
    auto t = parseTarget(url);
    if (!t) co_return t.error();
    if (t->tls && !tls) {
      auto made = MakeTlsClientContext(o.caFile);
      if (!made) co_return made.error();
      tls = std::move(made.value());
    }
    // Fresh for each hop, so the body of a redirect answer never mixes with the final one; out is
    // written only on success.
    GetResponse one;
    std::string location;
    kv::Error err;
    if (t->tls) {
      TlsStream s(ioc, *tls);
      err = co_await exchange(s, g, *t, o, one, location);
      // Cleared while s still exists; otherwise an abort between hops would close a destroyed
      // socket.
      g.socket = nullptr;
    } else {
      tcp::socket s(ioc);
      err = co_await exchange(s, g, *t, o, one, location);
      g.socket = nullptr;
    }
    if (err || g.timedOut || g.canceled) co_return err;
    if (o.head || !isRedirect(one.status) || location.empty()) {
      out = std::move(one);
      co_return kv::Error();
    }
    // With a limit of 10, the tenth redirect (redirects is 9) is still followed and the eleventh
    // stops here, after eleven requests. url still names the last one sent.
    if (redirects + 1 > kMaxRedirects) co_return kv::Errorf("stopped after %d redirects", kMaxRedirects);
    url = resolveLocation(*t, location);
    // A time limit in the next hop must again read as waiting for headers.
    g.headers = false;
  }
}

}  // namespace getimpl

using namespace getimpl;

std::string Redacted(const std::string& url) {
  auto u = kv::ParseURL(url);
  return u ? u->Redacted() : url;
}

// The request and its redirects; url ends as the last one asked for. An error is the cause
// alone; g tells whether the time limit or ctx ended the exchange.
static kv::Error request(const kv::ContextPtr& ctx, std::string& url, const GetOptions& o, Guard& g, GetResponse& out) {
  std::unique_ptr<ssl::context> tls;  // outlives the io_context and every stream on it
  asio::io_context ioc{1};
  asio::steady_timer timer(ioc, std::chrono::duration_cast<asio::steady_timer::duration>(o.timeout));
  // Armed once for all hops, so redirects do not extend the limit. An error code here means the
  // timer was cancelled because the exchange finished first.
  timer.async_wait([&g](error_code ec) {
    if (ec) return;
    g.timedOut = true;
    g.abort();
  });
  kv::Error result;
  bool finished = false;
  asio::co_spawn(ioc, getLoop(ioc, tls, g, url, o, out), [&](std::exception_ptr ep, kv::Error err) {
    finished = true;
    // The pending wait would otherwise keep run() going until the time limit, long after the
    // answer came.
    timer.cancel();
    result = ep ? kv::Error("unexpected failure") : std::move(err);
  });
  {
    kv::ScopedCallback onEnd(ctx, [&] {
      // ctx may end on another thread, while g and the socket belong to the thread inside run().
      // Posting moves the abort there, so Guard needs no lock.
      asio::post(ioc, [&] {
        // A cancel that comes after the result must not turn a finished answer into a failure.
        if (finished) return;
        g.canceled = true;
        g.abort();
      });
    });
    try {
      ioc.run();
    } catch (...) {
      result = kv::Error("unexpected failure");
    }
  }
  // A cancel posted as the request finished must not outlive g.
  ioc.restart();
  (void)ioc.poll();
  return result;
}

kv::Result<GetResponse> Get(const kv::ContextPtr& ctx, const std::string& url, const GetOptions& o) {
  // Failures from ctx or the time limit name the URL the caller gave; other failures, below, name
  // the hop that was reached.
  auto failed = [shown = Redacted(url)](const std::string& cause, kv::ErrorKind kind = kv::ErrorKind::kGeneric) {
    return kv::Error(kv::Sprintf("Get %q: %s", shown, cause), kind);
  };
  if (ctx && ctx->done()) return failed(ctx->err().text(), ctx->err().kind());
  std::string current = url;
  GetResponse out;
  Guard g;
  kv::Error result = request(ctx, current, o, g, out);
  if (g.canceled) return failed(ctx->err().text(), ctx->err().kind());
  if (g.timedOut) {
    return failed(g.headers ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                  kv::ErrorKind::kDeadline);
  }
  if (result) return kv::Errorf("Get %q: %s", Redacted(current), result.text());
  return out;
}

kv::Result<GetResponse> Head(const kv::ContextPtr& ctx, const std::string& url, kv::Duration timeout) {
  auto u = kv::ParseURL(url);
  // Parsed here as well as in the loop, since the time limit's text needs the host.
  if (!u) return u.error();
  if (ctx && ctx->done()) return ctx->err();
  std::string current = url;
  GetResponse out;
  Guard g;
  kv::Error result = request(ctx, current, {.timeout = timeout, .head = true}, g, out);
  if (g.canceled) return ctx->err();
  if (g.timedOut) return kv::Errorf("no answer from %s within %s", u->host, timeout);
  if (result) return result;
  return out;
}

}  // namespace kivet::http
