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
        lends_(stream.lendsBuffers()),
        buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)),
        capacity_(capacity) {}

  size_t available() const { return lent_ ? lentLen_ : end_ - start_; }
  uint8_t* data() { return lent_ ? lentData_ : buf_.get() + start_; }
  void consume(size_t n) {
    if (!lent_) {
      start_ += n;
      return;
    }
    lentData_ += n;
    lentLen_ -= n;
  }

  // Runs before each read from the stream, which may block.
  void setBeforeRead(std::function<void()> f) { beforeRead_ = std::move(f); }

  // Makes at least n unread bytes available contiguously at data(), which stays writable.
  Error fill(size_t n) {
    if (available() >= n) return {};
    if (n > capacity_) return Error("ssh: message larger than the read buffer");
    if (lends_) return fillLent(n);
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

  // From a stream that lends its buffers, views point into the stream's messages: a view that
  // would span messages is joined in the stream's buffer where it has room, and only otherwise
  // copied here, and then only as much as asked for, so the next view can be lent again.
  Error fillLent(size_t n) {
    if (lent_ && lentLen_ == 0) lent_ = false;
    while (lent_) {
      if (beforeRead_) beforeRead_();
      auto got = stream_.lendReadJoined({lentData_, lentLen_}, n - lentLen_);
      if (!got) return got.error();
      if (got->joined) {
        lentData_ = got->bytes.data();
        lentLen_ = got->bytes.size();
        if (lentLen_ >= n) return {};
        continue;
      }
      std::memcpy(buf_.get(), lentData_, lentLen_);
      if (!got->bytes.empty()) std::memcpy(buf_.get() + lentLen_, got->bytes.data(), got->bytes.size());
      start_ = 0;
      end_ = lentLen_ + got->bytes.size();
      lent_ = false;
    }
    makeRoom(n);
    while (end_ - start_ < n) {
      if (beforeRead_) beforeRead_();
      const bool empty = start_ == end_;
      auto got = stream_.lendRead(empty ? capacity_ : n - (end_ - start_));
      if (!got) return got.error();
      if (empty && got->size() >= n) {
        lent_ = true;
        lentData_ = got->data();
        lentLen_ = got->size();
        return {};
      }
      if (!got->empty()) std::memcpy(buf_.get() + end_, got->data(), got->size());
      end_ += got->size();
    }
    return {};
  }

  Stream& stream_;
  const bool lends_;
  std::function<void()> beforeRead_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_;
  size_t start_ = 0, end_ = 0;
  // What data() shows when it lies in the stream's buffer.
  bool lent_ = false;
  uint8_t* lentData_ = nullptr;
  size_t lentLen_ = 0;
};

}  // namespace kv::ssh
