// The socket calls of the byte path on POSIX: poll with a self-pipe for wake().
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

int Waker::sliceMs() const { return fds_[0] >= 0 ? -1 : 200; }  // no pipe: look at the flag now and then

bool Waker::poll(Socket s, bool forWrite, int ms) const {
  pollfd p[2] = {{s, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {fds_[0], POLLIN, 0}};
  const int n = ::poll(p, fds_[0] >= 0 ? 2 : 1, ms);
  return n > 0 || (n < 0 && errno != EINTR);
}

namespace {
template <class F>
long retried(F call) {
  long r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}
}  // namespace

long sockSend(Socket s, const uint8_t* p, size_t n, bool more) {
  return retried([&] { return ::send(s, p, n, MSG_NOSIGNAL | (more ? MSG_MORE : 0)); });
}
long sockRecv(Socket s, uint8_t* p, size_t n) { return retried([&] { return ::recv(s, p, n, 0); }); }

int socketError() { return errno; }
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace kivet::ws
