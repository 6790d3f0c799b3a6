// wsConn throughput over loopback, 1 GiB each way, plain and TLS, beside a raw TCP copy of the
// same bytes in the same run. The far end is a Beast WebSocket server in this process that
// swallows uploads and produces downloads, so the figures show the client side's cost.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "share/conn_ws/ws_conn.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A whole multiple of kChunk, 2^30 / 2^15 = 32768 chunks, so loops that step by kChunk end exactly
// on the total.
constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = 32 * 1024;  // about one SSH packet per message

// Creates a self-signed key pair on the first call and returns the same directory afterwards. The
// process id in the name keeps parallel runs apart, and a failing openssl aborts the benchmark.
std::string certDir() {
  static std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("kivet-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    // The subject alternative name must match the host name that wsCopy dials for TLS.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -keyout " +
                      (d / "key.pem").string() + " -out " + (d / "cert.pem").string() +
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d.string();
  }();
  return dir;
}

// Serves one connection: the first message says "up" or "down".
template <class Next>
void serveWs(websocket::stream<Next>& ws) {
  // Must be set before accept(), which sends the response carrying this subprotocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::sec_websocket_protocol, "kivet-v1"); }));
  ws.read_message_max(2 << 20);
  beast::error_code ec;
  ws.accept(ec);
  if (ec) return;
  ws.binary(true);
  beast::flat_buffer buf;
  ws.read(buf, ec);
  if (ec) return;
  const bool up = beast::buffers_to_string(buf.data()) == "up";
  // Reads append to the buffer, so the mode word has to go before the data arrives.
  buf.consume(buf.size());
  if (up) {
    size_t got = 0;
    // Counts payload bytes and not messages, so it doesn't matter how the client splits its
    // upload.
    while (got < kTotal) {
      size_t n = ws.read(buf, ec);
      if (ec) return;
      got += n;
      // Without this the buffer would grow towards the full 1 GiB.
      buf.consume(n);
    }
    // Sent once the last byte has arrived, so the client's measured time covers delivery and not
    // just filling socket buffers.
    ws.write(asio::buffer("done", 4), ec);
  } else {
    std::string chunk(kChunk, 'd');
    for (size_t sent = 0; sent < kTotal && !ec; sent += kChunk) ws.write(asio::buffer(chunk), ec);
  }
  // Returning would destroy the stream while the client may still be reading the tail of a
  // download.
  ws.read(buf, ec);  // until the client goes away
}

// Serves a single connection with blocking calls on its own thread, which is why the io_context is
// never run. Destruction joins that thread, so the client's end must be closed first; callers
// declare the server before their connection, and the reverse order of destruction sees to it.
class Server {
 public:
  enum Kind { kRaw, kWs, kWss };
  // Port 0 lets the system pick a free one. The acceptor is already listening when the constructor
  // returns, so a client may connect before the thread reaches accept().
  explicit Server(Kind kind) : kind_(kind), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    // The context is filled before the thread starts, as the thread reads it without a lock.
    if (kind == kWss) {
      tls_.use_certificate_chain_file(certDir() + "/cert.pem");
      tls_.use_private_key_file(certDir() + "/key.pem", asio::ssl::context::pem);
    }
    thread_ = std::jthread([this] {
      tcp::socket s(ioc_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      if (kind_ == kRaw) return serveRaw(s);
      if (kind_ == kWs) {
        websocket::stream<tcp::socket> ws(std::move(s));
        return serveWs(ws);
      }
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(s), tls_);
      // The TLS handshake has to finish before serveWs can read the HTTP upgrade through it.
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) serveWs(ws);
    });
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // The baseline without framing: the mode is exactly two bytes, since a plain stream has no
  // message boundaries, and the first byte decides the direction.
  static void serveRaw(tcp::socket& s) {
    beast::error_code ec;
    char mode[2];
    asio::read(s, asio::buffer(mode), ec);
    std::vector<char> buf(kChunk);
    if (mode[0] == 'u') {
      for (size_t got = 0; got < kTotal && !ec;) got += s.read_some(asio::buffer(buf), ec);
      asio::write(s, asio::buffer("k", 1), ec);
    } else {
      for (size_t sent = 0; sent < kTotal && !ec; sent += kChunk) asio::write(s, asio::buffer(buf), ec);
    }
    // Holds the socket open until the client closes its end.
    s.read_some(asio::buffer(buf), ec);
  }

  Kind kind_;
  asio::io_context ioc_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  // Declared last, so it is joined before the acceptor, TLS context and io_context it uses are
  // destroyed.
  std::jthread thread_;
};

// Follows the same steps as wsCopy with bare sockets. Server start and connect fall inside the
// measured time in both.
void rawCopy(benchmark::State& state, bool up) {
  for (auto _ : state) {
    Server server(Server::kRaw);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::address_v4::loopback(), server.port()});
    s.set_option(tcp::no_delay(true));
    asio::write(s, asio::buffer(up ? "up" : "dn", 2));
    std::vector<char> buf(kChunk, 'u');
    beast::error_code ec;
    if (up) {
      for (size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(s, asio::buffer(buf));
      // Waits for the server's single byte, so an upload counts as finished when it has been
      // received.
      asio::read(s, asio::buffer(buf.data(), 1));
    } else {
      for (size_t got = 0; got < kTotal;) got += s.read_some(asio::buffer(buf));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

void wsCopy(benchmark::State& state, bool tls, bool up) {
  for (auto _ : state) {
    Server server(tls ? Server::kWss : Server::kWs);
    kivet::DialOptions o;
    o.server.scheme = tls ? "wss" : "ws";
    // The certificate names localhost, so the TLS case can't dial by address.
    o.server.host = std::string(tls ? "localhost:" : "127.0.0.1:") + std::to_string(server.port());
    o.server.path = "/";
    // Being self-signed, the server's certificate also serves as the authority that verifies it.
    o.caFile = tls ? certDir() + "/cert.pem" : "";
    auto c = kivet::DialWebSocket(o);
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      return;
    }
    auto& conn = **c;
    std::string mode = up ? "up" : "down";
    (void)conn.write(reinterpret_cast<const uint8_t*>(mode.data()), mode.size());
    std::vector<uint8_t> buf(kChunk, 'u');
    if (up) {
      for (size_t sent = 0; sent < kTotal; sent += kChunk) {
        if (!conn.write(buf.data(), buf.size())) return state.SkipWithError("write failed");
      }
      if (!conn.read(buf.data(), buf.size())) return state.SkipWithError("no final answer");
    } else {
      // A read may return less than a full buffer, so progress is the sum of what came back.
      for (size_t got = 0; got < kTotal;) {
        auto n = conn.read(buf.data(), buf.size());
        if (!n) return state.SkipWithError(n.error().text().c_str());
        got += *n;
      }
    }
    (void)conn.close();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

// One iteration already moves 1 GiB. Wall time sets the rate because the client thread spends part
// of the transfer waiting.
BENCHMARK_CAPTURE(rawCopy, tcp_up, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rawCopy, tcp_down, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wsCopy, ws_up, false, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wsCopy, ws_down, false, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wsCopy, wss_up, true, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wsCopy, wss_down, true, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
