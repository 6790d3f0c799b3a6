// Large reads from a stream into one reusable buffer, handing out contiguous views; used by
// the packet framing and the SFTP message reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "lib/base/error.h"
#include "lib/base/stream.h"

namespace kv::ssh {

class StreamReader {
 public:
  // capacity bounds the largest n fill() may be asked for. The buffer is left uninitialised, so
  // its pages become resident only as bytes arrive.
  StreamReader(Stream& stream, size_t capacity)
      : stream_(stream),
        buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)),
        capacity_(capacity) {}

  size_t available() const { return end_ - start_; }
  uint8_t* data() { return buf_.get() + start_; }
  void consume(size_t n) { start_ += n; }

  // Runs before each read from the stream, which may block.
  void setBeforeRead(std::function<void()> f) { beforeRead_ = std::move(f); }

  // Makes at least n unread bytes available contiguously at data(), which stays writable.
  Error fill(size_t n) {
    if (available() >= n) return {};
    if (n > capacity_) return Error("ssh: message larger than the read buffer");
    makeRoom(n);
    while (end_ - start_ < n) {
      if (beforeRead_) beforeRead_();
      auto got = stream_.read(buf_.get() + end_, capacity_ - end_);
      if (!got) return got.error();
      end_ += *got;
    }
    return {};
  }

 private:
  // Nothing unread: start over at the front, so a quiet connection keeps to the same few pages.
  void makeRoom(size_t n) {
    if (start_ == end_) start_ = end_ = 0;
    if (start_ + n > capacity_) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
  }

  Stream& stream_;
  std::function<void()> beforeRead_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace kv::ssh
