// Signals reach a pipe from an async-signal-safe handler; one thread, alive while anyone
// listens, reads the pipe and runs the listeners.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "share/signals.h"

namespace kivet {
namespace {

// Made once and never closed, so a handler running late never writes to a reused descriptor.
int pipeFds[2] = {-1, -1};

extern "C" void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe drops the byte: plenty of the same requests are already queued.
  ssize_t ignored = write(pipeFds[1], &b, 1);
  (void)ignored;
  errno = saved;
}

constexpr unsigned char kStopReader = 0;

class Hub {
 public:
  static Hub& get() {
    static Hub* hub = new Hub;  // outlives every listener, including static ones
    return *hub;
  }

  uint64_t add(const std::vector<int>& signals, std::function<void()> fn) {
    std::lock_guard life(lifeMu_);
    if (pipeFds[0] < 0 && pipe(pipeFds) == 0) {
      for (int fd : pipeFds) fcntl(fd, F_SETFD, FD_CLOEXEC);
      fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
    }
    if (!reader_.joinable()) reader_ = std::jthread([this] { readLoop(); });
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
      listeners_[id] = Listener{signals, std::move(fn)};
    }
    for (int s : signals) {
      if (users_[s]++ > 0) continue;
      struct sigaction sa {};
      sa.sa_handler = onSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(s, &sa, &previous_[s]);
    }
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard life(lifeMu_);
    std::vector<int> signals;
    bool last;
    {
      std::lock_guard lk(mu_);
      auto it = listeners_.find(id);
      if (it == listeners_.end()) return;
      signals = it->second.signals;
      listeners_.erase(it);
      last = listeners_.empty();
    }
    for (int s : signals) {
      if (--users_[s] == 0) sigaction(s, &previous_[s], nullptr);
    }
    if (last && reader_.joinable()) {
      unsigned char b = kStopReader;
      while (write(pipeFds[1], &b, 1) < 0 && errno == EINTR) {
      }
      reader_.join();
    }
  }

 private:
  struct Listener {
    std::vector<int> signals;
    std::function<void()> fn;
  };

  void readLoop() {
    for (;;) {
      unsigned char b;
      ssize_t n = read(pipeFds[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStopReader) return;
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lk(mu_);
        for (const auto& [id, l] : listeners_) {
          for (int s : l.signals) {
            if (s == b) due.push_back(l.fn);
          }
        }
      }
      // An escaping exception would end the process; a listener that throws just misses this one.
      for (auto& fn : due) {
        try {
          fn();
        } catch (...) {
        }
      }
    }
  }

  // Order: lifeMu_ before mu_. The reader takes only mu_, so remove may join it under lifeMu_.
  std::mutex lifeMu_;  // guards reader_, users_, previous_
  std::jthread reader_;
  std::map<int, int> users_;
  std::map<int, struct sigaction> previous_;
  std::mutex mu_;  // guards listeners_, nextId_
  std::map<uint64_t, Listener> listeners_;
  uint64_t nextId_ = 1;
};

}  // namespace

SignalCancel::SignalCancel(kv::ContextPtr ctx)
    : id_(Hub::get().add({SIGINT, SIGTERM, SIGHUP}, [ctx = std::move(ctx)] { ctx->cancel(); })) {}

SignalCancel::~SignalCancel() { Hub::get().remove(id_); }

UserSignal2Watch::UserSignal2Watch(std::function<void()> fn) : id_(Hub::get().add({SIGUSR2}, std::move(fn))) {}

UserSignal2Watch::~UserSignal2Watch() { Hub::get().remove(id_); }

}  // namespace kivet
