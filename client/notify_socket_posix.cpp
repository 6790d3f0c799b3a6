/*
 * Connects a datagram socket to a local path and wraps it for sending. DialNotifySocket checks the
 * path, builds the address and connects; only a connected descriptor reaches UnixDatagram, which
 * owns it from then on.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "client/notify_socket.h"
#include "lib/base/format.h"

namespace kivet {
namespace {

class UnixDatagram : public NotifySocket {
 public:
  explicit UnixDatagram(int fd) : fd_(fd) {}
  ~UnixDatagram() override { (void)Close(); }
  kv::Error Send(std::string_view datagram) override {
    if (fd_ < 0) return kv::Error::Closed();
    // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n < 0) return kv::Errorf("write unixgram: %s", std::strerror(errno));
    return {};
  }
  kv::Error Close() override {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    // Cleared even when close fails, so a second Close does nothing and Send reports Closed.
    fd_ = -1;
    if (rc != 0) return kv::Errorf("close unixgram: %s", std::strerror(errno));
    return {};
  }

 private:
  int fd_;  // owned; used by the watchdog under its mutex only
};

}  // namespace

kv::Result<std::unique_ptr<NotifySocket>> DialNotifySocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return kv::Errorf("dial unixgram %s: invalid socket path", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace; the length bounds the name
  } else {
    // A file system path counts its terminating zero, already there from addr{}: "/run/n" adds 6 +
    // 1 bytes to the offset, "@n" just 2.
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kv::Errorf("dial unixgram %s: %s", path, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Built before the close below, which may overwrite errno.
    kv::Error e = kv::Errorf("dial unixgram %s: connect: %s", path, std::strerror(errno));
    ::close(fd);
    return e;
  }
  return std::unique_ptr<NotifySocket>(new UnixDatagram(fd));
}

}  // namespace kivet
