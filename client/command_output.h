// What a job keeps of its process's output: a bounded buffer per stream, the summary between
// <summary> tags, and the limited, converted copy streamed to the server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/system/encoding_index.h"
#include "lib/base/error.h"
#include "share/logger/logger.h"

namespace kivet {

// Keeps at most capacity bytes and remembers whether more came. Write never fails, so the
// process's output keeps flowing. Safe to read while another thread writes (a job that timed out).
class CapacityBuffer {
 public:
  explicit CapacityBuffer(size_t capacity) : capacity_(capacity) {}
  kv::Error Write(std::string_view chunk);
  bool HasOverflow() const;
  // "maximum send_back_limit of %d bytes exceeded"
  std::string GetOverflowMessage() const;
  std::string Bytes() const;
  std::string String() const { return Bytes(); }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards data_ and hasOverflow_
  std::string data_;
  bool hasOverflow_ = false;
};

// Converts each chunk to UTF-8 (when a decoder is given; each chunk on its own) and forwards up
// to Limit bytes of it to the target; what is beyond the limit is dropped without an error.
class LimitedWriter {
 public:
  using Target = std::function<kv::Result<size_t>(std::string_view)>;  // bytes taken, or the error
  LimitedWriter(Target target, std::shared_ptr<const TextEncoding> decoder, int64_t limit)
      : target_(std::move(target)), Decoder(std::move(decoder)), Limit(limit) {}
  kv::Error Write(std::string_view chunk);

 private:
  Target target_;

 public:
  std::shared_ptr<const TextEncoding> Decoder;
  int64_t Limit;
};

// Collects the text of standard output between "<summary>" and "</summary>" (any letter case),
// line by line (lines of up to 64 KiB with their end; see the .cpp for longer ones).
class SummaryBuffer {
 public:
  SummaryBuffer();
  ~SummaryBuffer();
  // Returns once the chunk is taken whole; after Stop it fails as a closed pipe does.
  kv::Error Write(std::string_view chunk);
  std::string GetSummary() const;
  // Ends the input; nothing is written afterwards. Idempotent.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// bytes as text: unchanged without a decoder; converted with one; on a conversion failure
// logged at info ("could not convert cmd output to UTF-8: %v") and unchanged.
std::string ToUTF8(std::string_view bytes, const std::shared_ptr<const TextEncoding>& decoder, const Logger& logger);

}  // namespace kivet
