// A blocking byte stream: what the SSH client runs over (TCP in tests, the WebSocket
// adapter in the agent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace kv {

class Stream {
 public:
  virtual ~Stream() = default;
  // Blocks until some bytes arrive. A count of 0 without error is allowed (an empty message
  // of a message-based stream); the end of the stream is an error of kind kEOF.
  virtual Result<size_t> read(uint8_t* buf, size_t len) = 0;
  // Writes all of buf or fails.
  virtual Result<size_t> write(const uint8_t* buf, size_t len) = 0;
  // Idempotent; unblocks pending reads and writes of other threads.
  virtual Error close() = 0;
  // Writes what fits without blocking and returns its count: 0 when nothing fits, the stream is
  // broken (the next write tells) or it cannot write without blocking.
  virtual size_t tryWrite(const uint8_t*, size_t) { return 0; }
  // Copies what is read to `to` until this stream ends or a write to `to` fails, as a loop of
  // read and to.write would, and returns the bytes written to `to`; nullopt from streams that
  // cannot hand their bytes on without the caller's buffer. Not beside read on the same stream.
  virtual std::optional<uint64_t> forwardTo(Stream&) { return std::nullopt; }
  virtual std::string localAddr() const { return ""; }
  virtual std::string remoteAddr() const { return ""; }

};

}  // namespace kv
