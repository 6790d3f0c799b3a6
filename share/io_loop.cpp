/*
 * Runs one io_context on a thread of its own until destruction, and offers single non-blocking
 * send and receive calls for sockets. The work guard keeps the loop alive while no handler is
 * pending.
 */
#include "share/io_loop.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#endif

namespace kivet {

IoLoop::IoLoop()
    : work_(io_.get_executor()), scratch_(new uint8_t[kScratch]), thread_([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler that threw ends only itself; the loop serves the others on.
          }
        }
      }) {}

IoLoop::~IoLoop() {
  work_.reset();
  // Resetting the guard alone would let run() wait for pending operations; stop() makes it return,
  // so the join can end.
  io_.stop();
  thread_.join();
}

namespace {

bool wouldBlock() {
#ifdef _WIN32
  return WSAGetLastError() == WSAEWOULDBLOCK;
#else
  // An interrupted call moved nothing and can be repeated, so it counts as blocked, not broken.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#endif
}

}  // namespace

std::optional<size_t> SendSome(boost::asio::ip::tcp::socket& s, const uint8_t* buf, size_t len) {
#ifdef _WIN32
  const int n = ::send(s.native_handle(), reinterpret_cast<const char*>(buf), static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
#else
  const ssize_t n = ::send(s.native_handle(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
  if (n >= 0) return static_cast<size_t>(n);
  if (wouldBlock()) return size_t{0};
  return std::nullopt;
}

std::optional<size_t> RecvSome(boost::asio::ip::tcp::socket& s, uint8_t* buf, size_t len) {
#ifdef _WIN32
  const int n = ::recv(s.native_handle(), reinterpret_cast<char*>(buf), static_cast<int>(std::min<size_t>(len, 1 << 30)), 0);
#else
  const ssize_t n = ::recv(s.native_handle(), buf, len, MSG_DONTWAIT);
#endif
  // A recv of 0 means the peer closed, so it falls through to nullopt; a returned 0 means "try
  // later".
  if (n > 0) return static_cast<size_t>(n);
  if (n < 0 && wouldBlock()) return size_t{0};
  return std::nullopt;
}

}  // namespace kivet
