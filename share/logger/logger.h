// The levelled logger with chained prefixes, its output, and the plain process-wide line
// writer for the few messages that bypass it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/format.h"

namespace kivet {

enum class LogLevel : int { kError = 0, kInfo = 1, kDebug = 2 };

// "error", "info", "debug"; empty for any other value.
std::string LogLevelString(LogLevel l);
// Exactly "error", "info" or "debug"; else `invalid log level: %q`.
kv::Result<LogLevel> ParseLogLevel(std::string_view text);

// Serialises whole lines onto one handle; shared by every logger forked from one output.
class LineSink {
 public:
  explicit LineSink(std::FILE* f, bool owned) : file_(f), owned_(owned) {}
  // Lines go to fn instead of a file (tests).
  explicit LineSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  ~LineSink() { close(); }
  void write(std::string_view line);
  void close();
  bool isStdout() const { return file_ == stdout; }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;  // guarded by mu_
  bool owned_ = false;
  std::function<void(std::string_view)> fn_;
};

// Where log lines go: the file of logging.log_file, or standard output when the path is empty.
struct LogOutput {
  std::shared_ptr<LineSink> file;
  std::string path;

  LogOutput() = default;
  explicit LogOutput(std::string p) : path(std::move(p)) {}
  // Opens the path in append mode (created 0644), or takes standard output.
  kv::Error Start();
  // Closes the file unless it is standard output.
  void Shutdown();
};

// The local date and time in front of every log line: "2006/01/02 15:04:05 ".
std::string LogTimestamp();

class Logger {
 public:
  Logger() = default;
  Logger(std::string prefix, LogOutput output, LogLevel level)
      : prefix_(std::move(prefix)), output_(std::move(output)), level_(level) {}

  template <class... A>
  void Logf(LogLevel level, std::string_view format, const A&... args) const {
    if (static_cast<int>(level) > static_cast<int>(level_)) return;
    write(level, kv::Sprintf(format, args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const { Logf(LogLevel::kError, format, args...); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const { Logf(LogLevel::kInfo, format, args...); }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const { Logf(LogLevel::kDebug, format, args...); }
  template <class... A>
  Logger Fork(std::string_view format, const A&... args) const {
    return Logger(prefix_ + ": " + kv::Sprintf(format, args...), output_, level_);
  }
  const std::string& Prefix() const { return prefix_; }
  LogLevel Level() const { return level_; }
  const LogOutput& Output() const { return output_; }
  bool enabled(LogLevel l) const { return static_cast<int>(l) <= static_cast<int>(level_); }

 private:
  void write(LogLevel level, const std::string& message) const;

  std::string prefix_;
  LogOutput output_;
  LogLevel level_ = LogLevel::kInfo;
};

// Messages that bypass the logger: standard error with the date and time only.
void PlainLogLine(const std::string& message);
template <class... A>
void PlainLogf(std::string_view format, const A&... args) {
  PlainLogLine(kv::Sprintf(format, args...));
}
// The same line form on standard output.
void PlainStdoutLine(const std::string& message);

}  // namespace kivet
