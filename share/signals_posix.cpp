#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "share/signals_internal.h"

namespace kivet::signals_detail {
namespace {

constexpr unsigned char kStop = 0xff;

int signalNumber(ProcessSignal s) {
  switch (s) {
    case ProcessSignal::kInterrupt: return SIGINT;
    case ProcessSignal::kTerminate: return SIGTERM;
    case ProcessSignal::kHangup: return SIGHUP;
    case ProcessSignal::kUser2: return SIGUSR2;
  }
  return 0;
}

int pipeWrite = -1;  // set once before any handler is installed

void onSignal(int signo) {
  int saved = errno;
  unsigned char b = 0;
  if (signo == SIGINT) b = static_cast<unsigned char>(ProcessSignal::kInterrupt);
  else if (signo == SIGTERM) b = static_cast<unsigned char>(ProcessSignal::kTerminate);
  else if (signo == SIGHUP) b = static_cast<unsigned char>(ProcessSignal::kHangup);
  else b = static_cast<unsigned char>(ProcessSignal::kUser2);
  ssize_t n = ::write(pipeWrite, &b, 1);  // async-signal-safe; a full pipe drops the signal
  (void)n;
  errno = saved;
}

// The self-pipe and the task that turns its bytes into deliveries; lives for the process.
class Dispatcher {
 public:
  static Dispatcher& instance() {
    static Dispatcher d;
    return d;
  }
  void install(ProcessSignal s) {
    std::lock_guard lk(mu_);
    int signo = signalNumber(s);
    if (saved_.count(signo)) return;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    struct sigaction old {};
    if (::sigaction(signo, &sa, &old) == 0) saved_[signo] = old;
  }
  void restore(ProcessSignal s) {
    std::lock_guard lk(mu_);
    int signo = signalNumber(s);
    auto it = saved_.find(signo);
    if (it == saved_.end()) return;
    ::sigaction(signo, &it->second, nullptr);
    saved_.erase(it);
  }

 private:
  Dispatcher() {
    int fds[2];
    if (::pipe(fds) == 0) {
      for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      read_ = fds[0];
      pipeWrite = fds[1];
      thread_ = std::jthread([this] { run(); });
    }
  }
  ~Dispatcher() {
    if (!thread_.joinable()) return;
    unsigned char b = kStop;
    while (::write(pipeWrite, &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  void run() {
    unsigned char b;
    while (true) {
      ssize_t n = ::read(read_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStop) return;
      Deliver(static_cast<ProcessSignal>(b));
    }
  }

  int read_ = -1;
  std::mutex mu_;
  std::map<int, struct sigaction> saved_;  // guarded by mu_: the actions before ours
  std::jthread thread_;
};

}  // namespace

void Subscribe(SignalSubscription* s) {
  addSubscription(s);
  for (auto sig : s->Which()) Dispatcher::instance().install(sig);
}

void Unsubscribe(SignalSubscription* s) {
  removeSubscription(s);
  for (auto sig : s->Which()) {
    if (!anySubscribed(sig)) Dispatcher::instance().restore(sig);
  }
}

}  // namespace kivet::signals_detail
