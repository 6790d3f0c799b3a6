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
#include <vector>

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
  int handle() const { return fds_[0]; }  // POSIX: readable once woken; -1 elsewhere

 private:
  std::atomic<bool> woken_{false};
  int fds_[2] = {-1, -1};
};
enum class Ready { kYes, kTimeout, kWoken };
Ready waitReady(Socket s, bool forWrite, const Waker& w, Deadline d);
// -1 with socketError() set on failure; never raises a signal.
long sockSend(Socket s, const uint8_t* p, size_t n);
long sockRecv(Socket s, uint8_t* p, size_t n);
int socketError();
bool wouldBlock(int err);
std::string errorText(int err);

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
  // An SSL call's failure: forWrite set when it waits for the socket, else the error.
  kv::Error tlsFailure(int ret, bool& retry, bool& forWrite);
  // Before each call into the session.
  static void clearTlsErrors();
  kv::Error tlsWriteAll(const uint8_t* p, size_t n, Deadline d);
  // Sends what out_ holds as far as the socket takes it; under sslMu_.
  kv::Error flushOut();

  TcpLink link_;
  Socket fd_;
  Waker waker_;
  std::mutex sslMu_;  // one call into the session at a time; never held while waiting
  SSL* ssl_ = nullptr;
  // The records of one write gathered for one send. While anything is left in it, the session's
  // other output (a key update the reading thread answers) queues behind it, keeping the order;
  // tlsWriteAll returns only once it is all sent.
  std::vector<uint8_t> out_;
  size_t outAt_ = 0;
  bool gather_ = false;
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
