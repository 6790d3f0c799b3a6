// Log lines of a logger under test, with waits for a line to appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "share/logger/logger.h"

namespace kivet::testing {

class LogCapture {
 public:
  LogCapture() = default;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A logger whose lines land here.
  Logger logger(std::string prefix = "client", LogLevel level = LogLevel::kDebug) {
    LogOutput o;
    o.file = std::make_shared<LineSink>([this](std::string_view l) { add(l); });
    return Logger(std::move(prefix), o, level);
  }

  void add(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // True once a line containing text was logged (or appears within timeout).
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return waitForCount(text, 1, timeout);
  }
  bool waitForCount(const std::string& text, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return countLocked(text) >= n; });
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  size_t count(const std::string& text) const {
    std::lock_guard lk(mu_);
    return countLocked(text);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines()) s += l;
    return s;
  }

 private:
  size_t countLocked(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace kivet::testing
