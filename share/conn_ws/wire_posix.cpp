// The socket calls of the byte path on POSIX: poll with a self-pipe for wake().
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>

#include "share/conn_ws/wire.h"

namespace kivet::ws {

Waker::Waker() {
  if (::pipe(fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  for (int fd : fds_) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
}

Waker::~Waker() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Waker::wake() {
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  const char b = 1;
  if (fds_[1] >= 0) (void)!::write(fds_[1], &b, 1);  // never drained: every later poll ends too
}

Ready waitReady(Socket s, bool forWrite, const Waker& w, Deadline d) {
  for (;;) {
    if (w.woken()) return Ready::kWoken;
    int timeout = -1;
    if (d != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - kv::Clock::now()).count();
      if (left <= 0) return Ready::kTimeout;
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    } else if (w.handle() < 0) {
      timeout = 200;  // no pipe: look at the flag now and then
    }
    pollfd p[2] = {{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {w.handle(), POLLIN, 0}};
    const int n = ::poll(p, w.handle() >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno != EINTR) return Ready::kYes;  // the call that follows tells what is wrong
    if (n > 0 && p[0].revents != 0) return w.woken() ? Ready::kWoken : Ready::kYes;
  }
}

long sockSend(Socket s, const uint8_t* p, size_t n, bool more) {
  ssize_t w;
  do {
    w = ::send(s, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  } while (w < 0 && errno == EINTR);
  return w;
}

long sockRecv(Socket s, uint8_t* p, size_t n) {
  ssize_t r;
  do {
    r = ::recv(s, p, n, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

int socketError() { return errno; }
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
std::string errorText(int err) {
  return boost::system::error_code(err, boost::asio::error::get_system_category()).message();
}

}  // namespace kivet::ws
