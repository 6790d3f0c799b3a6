// A growable FIFO of bytes for a channel's inbound data: appends at the back, reads from the
// front, compacts instead of reallocating when the front has been consumed.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace kv::ssh {

class ByteBuffer {
 public:
  size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  const uint8_t* data() const { return buf_.data() + begin_; }

  void append(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (buf_.size() - end_ < n) {
      if (size() > 0) std::memmove(buf_.data(), buf_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
      if (buf_.size() - end_ < n) buf_.resize(std::max(buf_.size() * 2, end_ + n));
    }
    std::memcpy(buf_.data() + end_, p, n);
    end_ += n;
  }

  size_t read(uint8_t* out, size_t n) {
    n = std::min(n, size());
    if (n == 0) return 0;
    std::memcpy(out, buf_.data() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

  // Drops the first n bytes (at most size()).
  void consume(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Empties it, keeping the storage for what comes next.
  void reset() { begin_ = end_ = 0; }

  void clear() {
    begin_ = end_ = 0;
    buf_.clear();
    buf_.shrink_to_fit();
  }

 private:
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace kv::ssh
