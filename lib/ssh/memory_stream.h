// An in-memory byte pipe for tests and fuzzers: write appends, read takes what is there
// (EOF once the writer closed and the bytes are gone).
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "lib/base/stream.h"

namespace kv::ssh {

class MemoryStream final : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(const uint8_t* p, size_t n, bool closeAfter = true) : data_(p, p + n), closed_(closeAfter) {}

  Result<size_t> read(uint8_t* buf, size_t len) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !data_.empty() || closed_; });
    if (data_.empty()) return Error::EOF_();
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
  Error close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  std::deque<uint8_t> take() {
    std::lock_guard lk(mu_);
    return std::exchange(data_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> data_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace kv::ssh
