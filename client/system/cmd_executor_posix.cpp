#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/system/cmd_executor.h"
#include "client/system/process_registry.h"
#include "client/system/spawn_attr_posix.h"
#include "lib/base/format.h"

extern char** environ;

namespace kivet::system {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

bool IsNonDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Descriptor owners; named, as RunningProcess (declared in the header) holds them.
namespace cmdexec {

class ExecFd {
 public:
  ExecFd() = default;
  explicit ExecFd(int fd) : fd_(fd) {}
  ~ExecFd() { reset(); }
  ExecFd(ExecFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ExecFd& operator=(ExecFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct ExecPipe {
  ExecFd read, write;
  int open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = ExecFd(fds[0]);
    write = ExecFd(fds[1]);
    return 0;
  }
};

}  // namespace cmdexec

using cmdexec::ExecFd;
using cmdexec::ExecPipe;

namespace {

using Clock = std::chrono::steady_clock;

// Each read hands at most this much to a writer, so a process costs this much memory whatever
// it prints.
constexpr size_t kCopyChunk = 64 * 1024;
// How long the output pipes may stay open after the process itself has ended: something it
// started in the background may hold them for ever.
constexpr auto kOrphanGrace = std::chrono::seconds(1);
// Without a process descriptor to wait on, how often the end of the process is checked.
constexpr int kExitPollMs = 100;

// The system's text, lower case at the start as error texts are.
std::string execSysText(int e) {
  std::string s = strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

ExecFd openExecPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Close-on-exec by definition; fails on kernels without it, and the copier then polls.
  return ExecFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return ExecFd();
#endif
}

}  // namespace

// One started process: its output pipes, the thread that copies them to the writers and then
// reaps the process, and the recorded outcome.
class RunningProcess {
 public:
  RunningProcess(pid_t pid, ExecFd out, ExecFd err, ExecFd pidFd, OutputWriter outWriter, OutputWriter errWriter,
                 kv::ContextPtr ctx)
      : pid_(pid), pidFd_(std::move(pidFd)), ctx_(std::move(ctx)) {
    streams_[0] = {std::move(out), std::move(outWriter), false};
    streams_[1] = {std::move(err), std::move(errWriter), false};
  }
  ~RunningProcess() { join(); }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  void startCopier() {
    std::lock_guard lk(joinMu_);
    copier_ = std::jthread([this] { run(); });
  }

  kv::Error wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return outcome_;
  }

  bool finished() {
    std::lock_guard lk(mu_);
    return done_;
  }

  void join() {
    std::lock_guard lk(joinMu_);
    if (copier_.joinable()) copier_.join();
  }

  // SIGKILL to the whole group. Until the process is reaped its id (and so the group's) cannot
  // be taken by another process.
  void kill() {
    std::lock_guard lk(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

 private:
  struct Stream {
    ExecFd fd;
    OutputWriter writer;
    bool failed;  // the writer failed: the rest is read and dropped
  };

  void run() {
    int status = 0;
    {
      kv::ScopedCallback onCancel(ctx_, [this] { kill(); });
      try {
        copy();
      } catch (...) {
        // Out of memory: nobody would read the pipes any more.
        kill();
      }
    }
    {
      std::lock_guard lk(mu_);
      reaped_ = true;
    }
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    for (auto& s : streams_) {
      s.fd.reset();
      s.writer = nullptr;  // the job's buffers are not touched once it has the outcome
    }
    pidFd_.reset();
    kv::Error outcome;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      outcome = kv::Errorf("exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      outcome = kv::Error("exit status 1");
    } else {
      outcome = writerErr_;
    }
    {
      std::lock_guard lk(mu_);
      outcome_ = std::move(outcome);
      done_ = true;
    }
    cv_.notify_all();
  }

  // Whether the process has ended, leaving it unreaped.
  bool exited() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;  // nothing to wait for: it is gone
    }
    return info.si_pid != 0;
  }

  void deliver(Stream& s, const char* data, size_t n) {
    if (s.failed || !s.writer) return;
    kv::Error err;
    try {
      err = s.writer(std::string_view(data, n));
    } catch (...) {
      err = kv::Error("output writer failed");
    }
    if (err) {
      s.failed = true;
      if (!writerErr_) writerErr_ = err;
    }
  }

  // Copies both pipes until each has ended and the process has ended, or until the grace after
  // the end of the process has passed.
  void copy() {
    auto buf = std::make_unique<char[]>(kCopyChunk);
    bool ended = false;
    Clock::time_point graceEnd{};
    for (;;) {
      if (!ended && exited()) {
        ended = true;
        graceEnd = Clock::now() + kOrphanGrace;
      }
      bool anyOpen = streams_[0].fd.get() >= 0 || streams_[1].fd.get() >= 0;
      if (ended && !anyOpen) return;

      pollfd fds[3];
      Stream* owners[3] = {nullptr, nullptr, nullptr};
      nfds_t n = 0;
      for (auto& s : streams_) {
        if (s.fd.get() < 0) continue;
        owners[n] = &s;
        fds[n++] = {s.fd.get(), POLLIN, 0};
      }
      int timeout = -1;
      if (ended) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(graceEnd - Clock::now()).count();
        if (left <= 0) return;
        timeout = static_cast<int>(left);
      } else if (pidFd_.get() >= 0) {
        fds[n++] = {pidFd_.get(), POLLIN, 0};
      } else {
        timeout = kExitPollMs;
      }
      int rc = poll(fds, n, timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        // Nothing sensible is left to wait on; the process is reaped all the same.
        return;
      }
      for (nfds_t i = 0; i < n; ++i) {
        Stream* s = owners[i];
        if (!s || fds[i].revents == 0) continue;
        ssize_t got = read(s->fd.get(), buf.get(), kCopyChunk);
        if (got > 0) {
          deliver(*s, buf.get(), static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          s->fd.reset();
        }
      }
    }
  }

  const pid_t pid_;
  Stream streams_[2];    // used by the copier only
  kv::Error writerErr_;  // the first writer failure; used by the copier only
  ExecFd pidFd_;
  kv::ContextPtr ctx_;

  // mu_ guards reaped_, done_, outcome_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool reaped_ = false;
  bool done_ = false;
  kv::Error outcome_;

  // joinMu_ guards copier_: Wait and the executor's clean-up may both join it.
  std::mutex joinMu_;
  std::jthread copier_;
};

struct CmdExecutorImpl::Processes : ProcessRegistry<RunningProcess> {};

CmdExecutorImpl::CmdExecutorImpl(Logger logger)
    : logger_(std::move(logger)), processes_(std::make_unique<Processes>()) {}

// The registry kills what still runs and joins every process's threads.
CmdExecutorImpl::~CmdExecutorImpl() = default;

kv::Error CmdExecutorImpl::Start(Cmd& cmd) {
  if (cmd.running) return kv::Error("exec: already started");
  if (cmd.Ctx && cmd.Ctx->done()) return cmd.Ctx->err();
  processes_->prune();

  ExecPipe out, err;
  if (int e = out.open(); e != 0) return kv::Error("pipe: " + execSysText(e));
  if (int e = err.open(); e != 0) return kv::Error("pipe: " + execSysText(e));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.Dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without close-on-exec stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  posix_spawnattr_t attr;
  InitChildSpawnAttr(attr);

  std::vector<std::string> args = RawCommandLineArgs(cmd);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cmd.Program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (!cmd.Dir.empty()) {
      struct stat st {};
      if (stat(cmd.Dir.c_str(), &st) != 0) return kv::Error(kv::Sprintf("chdir %s: %s", cmd.Dir, execSysText(errno)));
      if (!S_ISDIR(st.st_mode)) return kv::Error(kv::Sprintf("chdir %s: %s", cmd.Dir, execSysText(ENOTDIR)));
    }
    if (rc == ENOENT && cmd.Program.find('/') == std::string::npos) {
      return kv::Error(kv::Sprintf("exec: %q: executable file not found in $PATH", cmd.Program));
    }
    return kv::Error(kv::Sprintf("fork/exec %s: %s", cmd.Program, execSysText(rc)));
  }
  out.write.reset();
  err.write.reset();

  auto p = std::make_shared<RunningProcess>(pid, std::move(out.read), std::move(err.read), openExecPidFd(pid),
                                            cmd.Stdout, cmd.Stderr, cmd.Ctx);
  cmd.Pid = pid;
  cmd.running = p;
  processes_->add(p);
  p->startCopier();
  return {};
}

kv::Error CmdExecutorImpl::Wait(Cmd& cmd) {
  if (!cmd.running) return kv::Error("exec: not started");
  kv::Error err = cmd.running->wait();
  cmd.running->join();
  return err;
}

}  // namespace kivet::system
