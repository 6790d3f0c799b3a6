// Large reads from a stream into one reusable buffer, handing out contiguous views; used by
// the packet framing and the SFTP message reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/stream.h"

namespace kv::ssh {

class StreamReader {
 public:
  // capacity bounds the largest n fill() may be asked for.
  StreamReader(Stream& stream, size_t capacity) : stream_(stream), buf_(capacity) {}

  size_t available() const { return end_ - start_; }
  uint8_t* data() { return buf_.data() + start_; }
  void consume(size_t n) { start_ += n; }

  // Runs before each read from the stream, which may block.
  void setBeforeRead(std::function<void()> f) { beforeRead_ = std::move(f); }

  // Makes at least n unread bytes available contiguously at data().
  Error fill(size_t n) {
    if (end_ - start_ >= n) return {};
    if (n > buf_.size()) return Error("ssh: message larger than the read buffer");
    if (start_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    while (end_ - start_ < n) {
      if (beforeRead_) beforeRead_();
      auto got = stream_.read(buf_.data() + end_, buf_.size() - end_);
      if (!got) return got.error();
      end_ += *got;
    }
    return {};
  }

 private:
  Stream& stream_;
  std::function<void()> beforeRead_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace kv::ssh
