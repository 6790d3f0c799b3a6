/*
 * Finds programs on the search path and runs them with posix_spawn, collecting their output
 * through pipes. Run creates the pipes, starts the child, closes its own write ends, reads to end
 * of file, waits for the exit and turns the status into an error. A context that ends meanwhile
 * triggers a callback that kills the child's process group, which also ends the reading. The
 * callback and Run share a flag under a mutex, which later tells a cancelled run from one that
 * failed by itself.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "client/system/command_runner.h"
#include "client/system/spawn_attr_posix.h"
#include "lib/base/format.h"

// POSIX leaves this declaration to the program; Run passes it on so that the child gets the same
// environment.
extern char** environ;

namespace kivet::system {
namespace {

kv::Error errnoError(const std::string& what, int e) {
  return kv::Error(what + ": " + strerror(e));
}

// The regular-file test matters because directories usually carry the execute bit too. stat
// follows links, so a link to a program counts.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Owns the two ends of a pipe.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  // Setting -1 makes a second call harmless: the destructor cannot close a number that has since
  // been given to another file.
  void closeEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

// Reads both pipes until each reaches end of file; poll keeps a full stderr pipe from
// stalling a child that is still writing stdout.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // In a merged run errFd is -1, so this starts at 1 and poll skips the second entry.
  int open = (outFd >= 0) + (errFd >= 0);
  char buf[8192];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: when the writer is gone poll may report only a
      // hang-up, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
}

class PosixRunner : public CommandRunner {
 public:
  kv::Result<std::string> LookPath(const std::string& name) override {
    kv::Error notFound(kv::Sprintf("exec: %q: executable file not found in $PATH", name));
    if (name.empty()) return notFound;
    if (name.find('/') != std::string::npos) {
      if (isExecutable(name)) return name;
      return kv::Error(kv::Sprintf("exec: %q: %s", name, strerror(ENOENT)));
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    // "<=" lets a trailing colon count as an empty entry: for "/bin:" the second round has start =
    // end = 5 and tries the working directory.
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      // An empty entry is the working directory.
      std::string candidate = (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + name;
      if (isExecutable(candidate)) return candidate;
      start = end + 1;
    }
    return notFound;
  }

  RunOutput Run(const kv::ContextPtr& ctx, const std::string& program,
                const std::vector<std::string>& args, bool mergeStderr) override {
    RunOutput res;
    if (ctx && ctx->done()) {
      res.error = ctx->err();
      return res;
    }
    Pipe outPipe, errPipe;
    // Close-on-exec keeps these ends out of programs started by other threads; a stray copy of a
    // write end would hold back end of file. The copies that dup2 makes for the child lack the
    // flag. If the second pipe fails, the destructor closes the first.
    if (pipe2(outPipe.fd, O_CLOEXEC) != 0 || (!mergeStderr && pipe2(errPipe.fd, O_CLOEXEC) != 0)) {
      res.error = errnoError("pipe", errno);
      return res;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, mergeStderr ? outPipe.fd[1] : errPipe.fd[1], 2);

    posix_spawnattr_t attr;
    InitChildSpawnAttr(attr);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
      res.error = kv::Error(kv::Sprintf("fork/exec %s: %s", program, strerror(rc)));
      return res;
    }
    // While this process holds a write end, the pipes never reach end of file and drain would not
    // return.
    outPipe.closeEnd(1);
    errPipe.closeEnd(1);

    // The child stays unreaped (a zombie at worst) until the callback is gone, so its pid
    // cannot be reused while the callback may still signal it.
    std::mutex killMu;
    bool killed = false;  // guarded by killMu
    {
      kv::ScopedCallback onCancel(ctx, [&] {
        std::lock_guard lk(killMu);
        killed = true;
        // The negative pid addresses the whole group, which requires that the child leads one.
        // Descendants that hold the pipes die too, so drain can finish.
        kill(-pid, SIGKILL);
      });
      drain(outPipe.fd[0], errPipe.fd[0], res.out, mergeStderr ? res.out : res.err);
      siginfo_t info {};
      // WNOWAIT waits without reaping. It stays inside the callback's scope because a child may
      // close its output and run on, and must still be cancellable then.
      while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool wasKilled;
    {
      std::lock_guard lk(killMu);
      wasKilled = killed;
    }
    // A context that ends after the callback is gone leaves killed false, so the real exit status
    // is reported.
    if (wasKilled && ctx && ctx->err()) {
      res.error = ctx->err();
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      res.error = kv::Errorf("exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      res.error = kv::Errorf("signal: %s", strsignal(WTERMSIG(status)));
    }
    return res;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewCommandRunner() { return std::make_shared<PosixRunner>(); }

}  // namespace kivet::system
