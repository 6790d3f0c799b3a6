// A blocking byte stream: what the SSH client runs over (TCP in tests, the WebSocket
// adapter in the agent).
#pragma once

#include <cstddef>
#include <cstdint>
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
  virtual std::string localAddr() const { return ""; }
  virtual std::string remoteAddr() const { return ""; }
};

}  // namespace kv
