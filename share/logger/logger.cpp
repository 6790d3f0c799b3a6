/*
 * Turns a message into one timestamped line and hands it to a sink that writes it whole under a
 * lock. Logger::write builds the line, and the sink comes from LogOutput. A Logger keeps its own
 * copy of the LogOutput, so Start has to run before the Logger is built; without a sink its lines
 * are dropped. The plain writers use process-wide sinks of their own and need no Start.
 */
#include "share/logger/logger.h"

#include <cerrno>
#include <cstring>

#include "lib/base/timefmt.h"
#include "share/logger/openlog.h"

namespace kivet {

std::string LogLevelString(LogLevel l) {
  switch (l) {
    case LogLevel::kError: return "error";
    case LogLevel::kInfo: return "info";
    case LogLevel::kDebug: return "debug";
  }
  return "";
}

kv::Result<LogLevel> ParseLogLevel(std::string_view text) {
  if (text == "error") return LogLevel::kError;
  if (text == "info") return LogLevel::kInfo;
  if (text == "debug") return LogLevel::kDebug;
  return kv::Errorf("invalid log level: %q", text);
}

void LineSink::write(std::string_view line) {
  std::lock_guard lk(mu_);
  // The callback runs with mu_ held, so it must not write to the same sink: std::mutex is not
  // recursive.
  if (fn_) {
    fn_(line);
    return;
  }
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

void LineSink::close() {
  std::lock_guard lk(mu_);
  if (file_ && owned_) std::fclose(file_);
  // A cleared handle makes a second close, such as the destructor's after Shutdown, do nothing,
  // and later writes return early.
  file_ = nullptr;
}

kv::Error LogOutput::Start() {
  if (path.empty()) {
    file = std::make_shared<LineSink>(stdout, false);
    return {};
  }
  std::string err;
  std::FILE* f = OpenAppend0644(path, err);
  if (!f) return kv::Errorf("can't open log file %s: %s", path, err);
  file = std::make_shared<LineSink>(f, true);
  return {};
}

void LogOutput::Shutdown() {
  if (file && !file->isStdout()) file->close();
}

std::string LogTimestamp() {
  kv::CivilTime c = kv::ToLocal(std::chrono::system_clock::now());
  return kv::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {
std::string withNewline(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}
LineSink& stderrSink() {
  static LineSink sink(stderr, false);
  return sink;
}
LineSink& stdoutSink() {
  static LineSink sink(stdout, false);
  return sink;
}
}  // namespace

void Logger::write(LogLevel level, const std::string& message) const {
  if (!output_.file) return;
  output_.file->write(withNewline(LogTimestamp() + LogLevelString(level) + ": " + prefix_ + ": " + message));
}

void PlainLogLine(const std::string& message) { stderrSink().write(withNewline(LogTimestamp() + message)); }
void PlainStdoutLine(const std::string& message) { stdoutSink().write(withNewline(LogTimestamp() + message)); }

}  // namespace kivet
