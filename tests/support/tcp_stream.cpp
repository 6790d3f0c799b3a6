/*
 * Wraps blocking IPv4 TCP sockets as streams, with functions to dial, listen and accept.
 * TcpStream::close only sets closed_ and shuts the socket down; the descriptor lives until the
 * destructor, so its number cannot be reused while another thread is still inside read or write.
 * Those two then check closed_ to report a local close instead of end of file or a socket error.
 */
#include "tests/support/tcp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::testing {

TcpStream::~TcpStream() { ::close(fd_); }

Result<size_t> TcpStream::read(uint8_t* buf, size_t len) {
  while (true) {
    ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return static_cast<size_t>(n);
    // recv gives 0 both when the peer has finished sending and after our own shutdown; closed_
    // tells them apart.
    if (n == 0) return closed_ ? Error::Closed() : Error::Eof();
    if (errno == EINTR) continue;
    if (closed_) return Error::Closed();
    return Error(std::string("read tcp: ") + std::strerror(errno));
  }
}

Result<size_t> TcpStream::write(const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
    // default would end the process.
    ssize_t n = ::send(fd_, buf + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (closed_) return Error::Closed();
      return Error(std::string("write tcp: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error TcpStream::close() {
  // The exchange lets only the first call shut the socket down.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  return {};
}

Result<std::shared_ptr<TcpStream>> DialTcp(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return Error("dial tcp " + host + ":" + std::to_string(port) + ": " + e);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_shared<TcpStream>(fd);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port is still 0 here, so bind lets the kernel pick one and getsockname reads it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return Error("listen failed");
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, ntohs(a.sin_port)));
}

TcpListener::~TcpListener() { close(); }

void TcpListener::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Makes a second close do nothing, as when the destructor follows an explicit call.
    fd_ = -1;
  }
}

Result<std::shared_ptr<TcpStream>> TcpListener::accept() {
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return Error("accept failed");
  return std::make_shared<TcpStream>(c);
}

uint16_t FreePort() {
  auto l = TcpListener::Listen();
  // The listener closes on return, so the port is not reserved for the caller; 0 means listening
  // failed.
  return l ? (*l)->port() : 0;
}

}  // namespace kv::testing
