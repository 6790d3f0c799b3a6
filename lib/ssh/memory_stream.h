// An in-memory byte pipe for tests and fuzzers: write appends, read takes what is there
// (EOF once the writer closed and the bytes are gone).
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/base/stream.h"

namespace kv::ssh {

// What both test streams share: close() marks the end and wakes a blocked reader.
class ClosingStream : public Stream {
 public:
  Error close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

class MemoryStream final : public ClosingStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(const uint8_t* p, size_t n, bool closeAfter = true) : data_(p, p + n) { closed_ = closeAfter; }

  Result<size_t> read(uint8_t* buf, size_t len) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !data_.empty() || closed_; });
    if (data_.empty()) return Error::Eof();
    size_t n = std::min(len, data_.size());
    std::copy(data_.begin(), data_.begin() + static_cast<long>(n), buf);
    data_.erase(data_.begin(), data_.begin() + static_cast<long>(n));
    return n;
  }
  Result<size_t> write(const uint8_t* buf, size_t len) override {
    std::lock_guard lk(mu_);
    if (closed_) return Error::Closed();
    data_.insert(data_.end(), buf, buf + len);
    cv_.notify_all();
    return len;
  }
  std::deque<uint8_t> take() {
    std::lock_guard lk(mu_);
    return std::exchange(data_, {});
  }

 private:
  std::deque<uint8_t> data_;  // guarded by mu_
};

// A message stream, as the WebSocket adapter is: each write is one message, a read never
// crosses a message.
class MessageStream final : public ClosingStream {
 public:
  void push(std::vector<uint8_t> m) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(m));
    cv_.notify_all();
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard lk(mu_);
    std::vector<std::vector<uint8_t>> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }

  Result<size_t> read(uint8_t* buf, size_t len) override {
    if (pos_ == cur_.size()) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return Error::Eof();
      cur_ = std::move(queue_.front());
      queue_.pop_front();
      pos_ = 0;
    }
    const size_t n = std::min(len, cur_.size() - pos_);
    std::copy_n(cur_.begin() + static_cast<long>(pos_), n, buf);
    pos_ += n;
    return n;
  }
  Result<size_t> write(const uint8_t* buf, size_t len) override {
    push(std::vector<uint8_t>(buf, buf + len));
    return len;
  }

 private:
  std::deque<std::vector<uint8_t>> queue_;  // guarded by mu_
  std::vector<uint8_t> cur_;                // the reader's
  size_t pos_ = 0;
};

}  // namespace kv::ssh
