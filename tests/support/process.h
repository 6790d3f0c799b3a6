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
  // Sends SIGTERM (then SIGKILL after a grace period) and reaps.
  void stop();

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Runs a command to its end; its exit status, or -1.
int Run(const std::vector<std::string>& argv);

}  // namespace kv::testing
