// A child process for tests, with optional pipes to its stdin and from its stdout; killed
// and reaped when the object dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace kv::testing {

class Process {
 public:
  struct Options {
    bool pipes = false;            // stdin and stdout connected to this object (else /dev/null)
    std::string stdoutPath;        // without pipes: stdout appended to this file instead
    std::string stderrPath;        // a file for stderr (empty: inherited)
    std::vector<std::string> env;  // "NAME=value" entries added to the environment
  };
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv, const Options& opts);
  // pipes: connect stdin and stdout to this object; otherwise they are /dev/null and stderr.
  // stderrPath: a file for the child's stderr (empty: inherited).
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv, bool pipes,
                                                const std::string& stderrPath = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // One line from stdout without its newline, or nothing at the end or the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  Error writeLine(const std::string& line);
  bool exited();
  // Waits for the end; the exit status, or -1 when killed by a signal.
  int wait();
  // The exit status (-1: killed by a signal) once the process ended within limit.
  std::optional<int> waitFor(std::chrono::milliseconds limit);
  void signal(int sig);
  // Sends SIGTERM (then SIGKILL after a grace period) and reaps.
  void stop();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = -1;  // exit status once reaped
};

// Runs a command to its end; its exit status, or -1.
int Run(const std::vector<std::string>& argv);

}  // namespace kv::testing
