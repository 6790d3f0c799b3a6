#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kv::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPollMs = 100;            // the longest the thread sleeps without looking at a freeze or a stop
constexpr int kConnectMs = 2000;        // dialling the target on loopback
constexpr auto kFreezeConfirm = 5s;     // how long freeze() waits for the thread
constexpr size_t kBufferSize = 64 << 10;

// Bytes read from one end and not yet written to the other.
struct Direction {
  std::array<char, kBufferSize> buf;
  size_t off = 0, len = 0;
  bool eof = false;   // the source end shut down its writing
  bool shut = false;  // and that was passed on to the other end
};

// One relayed connection: a, the accepted end; b, the end towards the target.
struct Link {
  int a = -1, b = -1;
  bool frozen = false, dead = false;
  Direction ab, ba;

  bool done() const { return dead || (ab.shut && ba.shut); }
};

void closeFd(int fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A non-blocking socket connected to 127.0.0.1:port within kConnectMs, or -1.
int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, kConnectMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  noDelay(fd);
  return fd;
}

// Moves what it can from one end to the other without waiting; marks the link dead on a socket error.
void pump(Link& l, Direction& d, int from, int to) {
  if (d.len == 0 && !d.eof) {
    ssize_t n = ::recv(from, d.buf.data(), d.buf.size(), 0);
    if (n > 0) {
      d.off = 0, d.len = static_cast<size_t>(n);
    } else if (n == 0) {
      d.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      l.dead = true;
      return;
    }
  }
  while (d.len > 0) {
    ssize_t n = ::send(to, d.buf.data() + d.off, d.len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) l.dead = true;
      return;
    }
    d.off += static_cast<size_t>(n), d.len -= static_cast<size_t>(n);
  }
  if (d.eof && !d.shut) {
    ::shutdown(to, SHUT_WR);
    d.shut = true;
  }
}

short interest(const Direction& out, const Direction& in) {
  short ev = 0;
  if (out.len == 0 && !out.eof) ev |= POLLIN;
  if (in.len > 0) ev |= POLLOUT;
  return ev;
}

}  // namespace

Result<std::unique_ptr<Relay>> Relay::Start(uint16_t targetPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("relay: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Error("relay: listen: " + e);
  }
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return Error("relay: pipe: " + e);
  }
  return std::unique_ptr<Relay>(new Relay(fd, wake[0], wake[1], ntohs(a.sin_port), targetPort));
}

Relay::Relay(int listenFd, int wakeRead, int wakeWrite, uint16_t port, uint16_t target)
    : listenFd_(listenFd),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      port_(port),
      target_(target),
      thread_([this](std::stop_token st) { run(st); }) {}

Relay::~Relay() {
  thread_.request_stop();
  wake();
  thread_.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void Relay::wake() {
  char c = 0;
  (void)!::write(wakeWrite_, &c, 1);  // a full pipe already wakes the thread
}

bool Relay::freeze() {
  std::unique_lock lock(mu_);
  const uint64_t want = ++freezeWanted_;
  lock.unlock();
  wake();
  lock.lock();
  return frozen_.wait_for(lock, kFreezeConfirm, [&] { return freezeDone_ >= want; });
}

// Runs on the relay thread; owns every link and closes them all when it ends.
void Relay::run(std::stop_token stop) {
  std::vector<std::unique_ptr<Link>> links;
  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      if (freezeDone_ < freezeWanted_) {
        for (auto& l : links) l->frozen = true;
        freezeDone_ = freezeWanted_;
        frozen_.notify_all();
      }
    }

    // fds: the wake pipe, the listener, then both ends of each link that still moves bytes.
    fds.assign({{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    std::vector<Link*> moving;
    for (auto& l : links) {
      if (l->frozen) continue;
      moving.push_back(l.get());
      fds.push_back({l->a, interest(l->ab, l->ba), 0});
      fds.push_back({l->b, interest(l->ba, l->ab), 0});
    }
    if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) break;

    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    // A freeze asked for while we slept must stop the links before any more of their bytes move.
    {
      std::lock_guard lock(mu_);
      if (freezeDone_ < freezeWanted_) continue;
    }
    for (size_t i = 0; i < moving.size(); i++) {
      Link& l = *moving[i];
      const short ra = fds[2 + 2 * i].revents, rb = fds[3 + 2 * i].revents;
      if (ra == 0 && rb == 0) continue;
      // A reset or another socket error: nothing more can move on this link.
      if ((ra | rb) & POLLERR) {
        l.dead = true;
        continue;
      }
      pump(l, l.ab, l.a, l.b);
      if (!l.dead) pump(l, l.ba, l.b, l.a);
    }
    if (fds[1].revents != 0) {
      while (true) {
        int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a < 0) break;
        int b = dialLoopback(target_);
        if (b < 0) {
          closeFd(a, true);
          continue;
        }
        noDelay(a);
        auto l = std::make_unique<Link>();
        l->a = a, l->b = b;
        links.push_back(std::move(l));
        accepted_++;
      }
    }
    // A link that failed passes the failure on as a reset; one closed both ways just goes.
    std::erase_if(links, [](const std::unique_ptr<Link>& l) {
      if (!l->done()) return false;
      closeFd(l->a, l->dead);
      closeFd(l->b, l->dead);
      return true;
    });
  }
  for (auto& l : links) {
    closeFd(l->a, false);
    closeFd(l->b, false);
  }
}

}  // namespace kv::testing
