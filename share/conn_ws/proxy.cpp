// The proxy hop of a dial: SOCKS5 (RFC 1928/1929) and HTTP CONNECT. Runs on the dialling
// thread, on the dial's io_context.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <vector>

#include "lib/base/format.h"
#include "share/conn_ws/dial.h"

namespace kivet::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;
using asio::awaitable;

namespace {

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t kProxyHeaderLimit = 16 * 1024;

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

kv::Error fail(const std::string& what) { return kv::Error("socks5: " + what); }

}  // namespace

// RFC 1928 CONNECT with the target name passed unresolved; RFC 1929 user name and password
// offered only when the proxy URL carries user information.
awaitable<kv::Error> socks5Connect(tcp::socket& s, const kv::URL& proxy, const std::string& host,
                                   const std::string& port) {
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
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(kProxyHeaderLimit);
  auto [rec, rn] = co_await bhttp::async_read_header(s, buf, parser, kAwait);
  if (rec) co_return kv::Errorf("proxy: reading the CONNECT response: %s", rec.message());
  const auto& res = parser.get();
  if (res.result_int() != 200) {
    error_code ignored;
    s.close(ignored);
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
    co_return kv::Error(reason);
  }
  // Nothing was sent through the tunnel yet, so the far end cannot have answered.
  if (buf.size() != 0) co_return kv::Error("proxy: unexpected data after the CONNECT response");
  co_return kv::Error();
}

}  // namespace kivet::ws
