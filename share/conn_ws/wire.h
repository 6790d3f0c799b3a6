// The byte path under the WebSocket: the dialled socket in non-blocking mode, with or without
// a TLS session over it. One thread may read while another writes; over TLS they take turns on
// the session for each call into it, never while waiting for the socket. A blocking call waits
// in poll until the socket is ready, its deadline passes or wake() was called.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "share/conn_ws/dial.h"
#include "share/http/tls_client.h"

namespace kivet::ws {

using Deadline = kv::Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
using Socket = tcp::socket::native_handle_type;

// Platform part (wire_posix.cpp, wire_windows.cpp).
// Ends every wait on one socket, now and later. Any thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake();
  bool woken() const { return woken_.load(std::memory_order_acquire); }
  // Longest wait that may pass without looking at woken(); -1 where a wait sees wake() itself.
  int sliceMs() const;
  // One wait of at most ms (-1: unbounded) for the socket or wake(); false when it timed out.
  bool poll(Socket s, bool forWrite, int ms) const;

 private:
  std::atomic<bool> woken_{false};
  int fds_[2] = {-1, -1};  // POSIX: a pipe, readable once woken
};
// -1 with socketError() set on failure; never raises a signal. more: bytes follow at once, so
// the system may hold these back to send them together (a hint; ignored where unsupported).
long sockSend(Socket s, const uint8_t* p, size_t n, bool more = false);
long sockRecv(Socket s, uint8_t* p, size_t n);
int socketError();
bool wouldBlock(int err);

inline std::string errorText(int err) {
  return boost::system::error_code(err, boost::asio::error::get_system_category()).message();
}

using http::SslCtxPtr;
// tls.cpp: the client context for the wire: verifying peers, and no renegotiation.
kv::Result<SslCtxPtr> makeTlsContext(const std::string& caFile);

// Errors: Error::Closed() once woken, "i/o timeout" (kDeadline) at the deadline, "unexpected
// EOF" (kEOF) at the end of the stream, else the system's or the TLS library's text.
class Wire {
 public:
  explicit Wire(TcpLink link);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // tls.cpp: the client side of a TLS handshake, verifying the peer's certificate for host.
  kv::Error startTls(SSL_CTX* ctx, const std::string& host, Deadline d);
  bool tls() const { return ssl_ != nullptr; }

  // At least one byte, at most n.
  kv::Result<size_t> readSome(uint8_t* p, size_t n, Deadline d);
  kv::Error writeAll(const uint8_t* p, size_t n, Deadline d);
  void wake() { waker_.wake(); }
  bool woken() const { return waker_.woken(); }
  std::string localAddr() const { return local_; }
  std::string remoteAddr() const { return remote_; }
  // Drops what was received and not read, so that closing the socket sends what is still
  // queued rather than a reset. Only once nothing else uses the wire.
  void discardUnread();
  // Fails when the peer is gone already.
  kv::Error addresses();

 private:
  friend struct TlsBio;
  kv::Error wait(bool forWrite, Deadline d);
  // One try without blocking: bytes moved, 0 when the socket must be waited for (over TLS
  // forWrite tells for which), or the error.
  static kv::Result<size_t> plain(long sockResult);
  kv::Result<size_t> tlsRead(uint8_t* p, size_t n, bool& forWrite);
  kv::Result<size_t> tlsWrite(const uint8_t* p, size_t n, bool& forWrite);
  // tls.cpp: an SSL call's failure; nothing, with forWrite set, when it waits for the socket.
  kv::Error tlsFailure(int ret, bool& forWrite);
  // Before each call into the session.
  static void clearTlsErrors();

  TcpLink link_;
  Socket fd_;
  Waker waker_;
  std::mutex sslMu_;  // one call into the session at a time; never held while waiting
  SSL* ssl_ = nullptr;
  bool more_ = false;  // under sslMu_: the record being written is not the message's last
  kv::Error readErr_;  // a session failure met after bytes that were handed out first
  std::string local_, remote_;
};

}  // namespace kivet::ws

namespace kivet {
class WsConn;
namespace ws {
// ws_stream.cpp: the message stream over an upgraded wire; leftover: bytes that followed the
// upgrade's answer.
std::shared_ptr<WsConn> makeWsConn(std::unique_ptr<Wire> wire, std::string leftover);
}  // namespace ws
}  // namespace kivet
