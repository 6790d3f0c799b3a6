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

// A message stream that lends its buffers, as the WebSocket adapter does: each write is one
// message, a read never crosses a message. A message's bytes are overwritten once the reader
// has moved past it, so whoever keeps using a lent view sees garbage.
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
    auto got = lendRead(len);
    if (!got) return got.error();
    std::copy(got->begin(), got->end(), buf);
    return got->size();
  }
  Result<size_t> write(const uint8_t* buf, size_t len) override {
    push(std::vector<uint8_t>(buf, buf + len));
    return len;
  }

  bool lendsBuffers() const override { return true; }
  Result<std::span<uint8_t>> lendRead(size_t len) override {
    if (pos_ == cur_.size()) {
      if (auto err = next()) return err;
    }
    return takeCur(len);
  }
  // Messages keep kHeadroom bytes of room before them, a small number so that tests reach
  // both the joined and the copied case.
  Result<Lent> lendReadJoined(std::span<const uint8_t> carry, size_t len) override {
    if (pos_ == cur_.size()) {
      if (auto err = next(true)) return err;  // carry stays valid until the next call
      if (carry.size() > kHeadroom) return Lent{takeCur(len), false};
      std::copy(carry.begin(), carry.end(), cur_.begin() + static_cast<long>(pos_ - carry.size()));
    } else if (carry.data() + carry.size() != cur_.data() + pos_) {
      return Lent{takeCur(len), false};
    }
    // carry now ends where the unread bytes begin.
    auto got = takeCur(len);
    return Lent{{got.data() - carry.size(), carry.size() + got.size()}, true};
  }
  Result<uint8_t*> lendWrite(size_t n) override {
    lentOut_.assign(n, 0xee);
    return lentOut_.data();
  }
  Error sendLent(bool send) override {
    if (send) push(std::move(lentOut_));
    lentOut_.clear();
    return {};
  }

 private:
  static constexpr size_t kHeadroom = 64;

  // Up to len unread bytes of the current message.
  std::span<uint8_t> takeCur(size_t len) {
    const size_t n = std::min(len, cur_.size() - pos_);
    std::span<uint8_t> out(cur_.data() + pos_, n);
    pos_ += n;
    return out;
  }

  // Reader: the next message becomes cur_, with the room before it; the one before is
  // overwritten, or with keep, the one before that.
  Error next(bool keep = false) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return Error::Eof();
    std::fill(prev_.begin(), prev_.end(), 0xdd);
    if (!keep) std::fill(cur_.begin(), cur_.end(), 0xdd);
    prev_ = std::move(cur_);
    cur_.assign(kHeadroom, 0xcc);
    cur_.insert(cur_.end(), queue_.front().begin(), queue_.front().end());
    queue_.pop_front();
    pos_ = kHeadroom;
    return {};
  }

  std::deque<std::vector<uint8_t>> queue_;  // guarded by mu_
  std::vector<uint8_t> cur_, prev_;         // the reader's
  size_t pos_ = 0;
  std::vector<uint8_t> lentOut_;            // the writer's
};

}  // namespace kv::ssh
