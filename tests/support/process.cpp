/*
 * Runs a child process through fork and execv and, when asked, holds the parent's ends of pipes to
 * its stdin and stdout. writeLine and readLine carry newline-ended text over those pipes, and
 * bytes read past the first newline wait in buffered_ for the next call. The methods that wait or
 * signal share reaped_: once the child is reaped the system may give its pid to another process,
 * so they leave that pid alone from then on.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace kv::testing {

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv, bool pipes,
                                                const std::string& stderrPath) {
  Options opts;
  opts.pipes = pipes;
  opts.stderrPath = stderrPath;
  return Start(argv, opts);
}

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv, const Options& opts) {
  const bool pipes = opts.pipes;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of every program started later, where a stray write
  // end would hold back end of file. The copies dup2 makes as 0 and 1 do not inherit the flag.
  if (pipes && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0))
    return Error("pipe failed");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // execv needs the closing null; the other pointers borrow argv's strings, which outlive the
  // call.
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Error("fork failed");
  if (pid == 0) {
    if (pipes) {
      ::dup2(inPipe[0], 0);
      ::dup2(outPipe[1], 1);
    } else {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      int out = opts.stdoutPath.empty() ? null : ::open(opts.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out >= 0 ? out : null, 1);
    }
    if (!opts.stderrPath.empty()) {
      int log = ::open(opts.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) ::dup2(log, 2);
    }
    // putenv stores the pointer itself, and opts stays alive until execv. If execv fails, _exit
    // ends the child with 127 without running exit handlers or flushing stdio buffers copied from
    // the parent.
    for (const auto& e : opts.env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    p->in_ = inPipe[1];
    p->out_ = outPipe[0];
  }
  return p;
}

Process::~Process() {
  // The child is stopped while its pipes are still open, so it gets SIGTERM before any end of file
  // or broken pipe.
  stop();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Worked out again on each pass, so partial lines and interrupted polls do not stretch the
    // total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At end of file, text without a closing newline stays in buffered_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

Error Process::writeLine(const std::string& line) {
  std::string s = line + "\n";
  size_t done = 0;
  // A pipe may take only part of the line, so the loop goes on from the first unsent byte.
  while (done < s.size()) {
    ssize_t n = ::write(in_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("write to child: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

bool Process::exited() {
  if (reaped_) return true;
  int status;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return reaped_;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!exited()) {
    // Tested after exited(), so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

void Process::stop() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  // 200 rounds of 10 ms give the child about 2 seconds to act on SIGTERM.
  for (int i = 0; i < 200; i++) {
    if (exited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  // status_ keeps its initial -1 here, the value that also stands for death by a signal.
  reaped_ = true;
}

int Process::wait() {
  if (reaped_) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  reaped_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return status_;
}

int Run(const std::vector<std::string>& argv) {
  auto p = Process::Start(argv, false);
  return p ? (*p)->wait() : -1;
}

}  // namespace kv::testing
