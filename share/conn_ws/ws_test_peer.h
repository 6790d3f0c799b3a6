// Test-only loopback peers: a server that runs a script per connection over a plain socket,
// with helpers to answer a WebSocket upgrade and to write and read raw frames, so tests can
// send exactly the frames a real server would not (fragments, oversized lengths, close frames).
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/url.h"
#include "share/logger/logger.h"
#include "tests/fakes/log_capture.h"

namespace kivet::testpeer {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Accepts connections on 127.0.0.1 and runs script(socket) for each, one after another.
class ScriptedServer {
 public:
  using Script = std::function<void(tcp::socket&)>;
  explicit ScriptedServer(Script script) : acceptor_(ioc_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this, script = std::move(script)] {
      for (;;) {
        tcp::socket s(ioc_);
        error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        connections_++;
        script(s);
      }
    });
  }
  ~ScriptedServer() {
    stop_ = true;
    // A connection of our own wakes the blocking accept.
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

// The request head up to the blank line, or empty when the client went away.
inline std::string readRequest(tcp::socket& s) {
  std::string buf;
  error_code ec;
  size_t n = boost::asio::read_until(s, boost::asio::dynamic_buffer(buf), "\r\n\r\n", ec);
  if (ec) return "";
  return buf.substr(0, n);
}

inline std::string headerValue(const std::string& request, const std::string& name) {
  auto p = request.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  return request.substr(p, request.find("\r\n", p) - p);
}

inline void writeText(tcp::socket& s, const std::string& text) {
  error_code ec;
  boost::asio::write(s, boost::asio::buffer(text), ec);
}

// Reads the upgrade request and answers it with 101; returns the request.
inline std::string acceptUpgrade(tcp::socket& s) {
  std::string req = readRequest(s);
  std::string key = headerValue(req, "Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha1(), nullptr);
  char accept[64] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, static_cast<int>(n));
  writeText(s, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
                   "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: kivet-v1\r\n\r\n");
  return req;
}

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One unmasked server frame (RFC 6455 §5.2). declaredLen overrides the length field.
inline std::vector<uint8_t> frame(uint8_t opcode, const std::string& payload, bool fin = true,
                                  std::optional<uint64_t> declaredLen = std::nullopt) {
  std::vector<uint8_t> f;
  f.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
  uint64_t len = declaredLen.value_or(payload.size());
  if (len < 126) {
    f.push_back(static_cast<uint8_t>(len));
  } else if (len <= 0xffff) {
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline void sendFrame(tcp::socket& s, uint8_t opcode, const std::string& payload, bool fin = true) {
  auto f = frame(opcode, payload, fin);
  error_code ec;
  boost::asio::write(s, boost::asio::buffer(f), ec);
}

inline std::string closePayload(uint16_t code, const std::string& reason) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason;
}

struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

// One client frame, unmasked; nullopt when the connection ended.
inline std::optional<Frame> readFrame(tcp::socket& s) {
  uint8_t h[2];
  error_code ec;
  if (boost::asio::read(s, boost::asio::buffer(h), ec) != 2) return std::nullopt;
  Frame f;
  f.fin = h[0] & 0x80;
  f.opcode = h[0] & 0x0f;
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    uint8_t ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (boost::asio::read(s, boost::asio::buffer(ext, n), ec) != n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; i++) len = (len << 8) | ext[i];
  }
  uint8_t mask[4] = {};
  if ((h[1] & 0x80) && boost::asio::read(s, boost::asio::buffer(mask), ec) != 4) return std::nullopt;
  f.payload.resize(len);
  if (len && boost::asio::read(s, boost::asio::buffer(f.payload), ec) != len) return std::nullopt;
  for (size_t i = 0; i < len; i++) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

// Blocks until the client closes the connection; true when it sent no frame before that.
inline bool waitForClientEnd(tcp::socket& s) {
  return !readFrame(s).has_value();
}

inline kv::URL loopbackURL(const std::string& scheme, uint16_t port, const std::string& host = "127.0.0.1") {
  kv::URL u;
  u.scheme = scheme;
  u.host = host + ":" + std::to_string(port);
  u.path = "/";
  return u;
}


using kivet::testing::LogCapture;

}  // namespace kivet::testpeer
