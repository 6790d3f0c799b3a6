// Identification exchange and binary packet framing (RFC 4253 §4.2, §6) over a byte stream.
// Not thread-safe: the reading side belongs to the reader task, the writing side to whoever
// holds the caller's write lock; the two sides share nothing but the stream.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/stream.h"
#include "lib/ssh/cipher.h"
#include "lib/ssh/stream_reader.h"
#include "lib/ssh/wire.h"

namespace kv::ssh {

// One outgoing message as two pieces, so callers need not join a header and its data.
struct OutMessage {
  wire::View head, body;
};
// Decides, under the transport's write lock, whether a message still goes out.
using Commit = std::function<bool()>;

class PacketConn {
 public:
  explicit PacketConn(std::shared_ptr<Stream> stream);

  // Sends our identification line; CR LF is added. The line must start with "SSH-2.0-" or
  // another "SSH-" form and stay within 253 bytes.
  Error writeIdent(std::string_view line);
  // Reads the server's identification line, skipping lines before it; returns it without CR LF.
  Result<std::string> readIdent();

  // One packet's payload; the view is valid until the next readPacket.
  Result<wire::View> readPacket();
  // One packet whose payload is head followed by body (so callers need not join them).
  Error writePacket(wire::View head, wire::View body = {}) {
    const OutMessage m{head, body};
    return writePackets({&m, 1});
  }
  // Several packets in one stream write (one WebSocket message), in order.
  Error writePackets(std::span<const OutMessage> messages);

  void setReadCipher(std::unique_ptr<PacketCipher> c) { rcipher_ = std::move(c); }
  void setWriteCipher(std::unique_ptr<PacketCipher> c) { wcipher_ = std::move(c); }
  // Strict key exchange restarts the sequence numbers at each NEWKEYS.
  void resetReadSeq() { rseq_ = 0; }
  void resetWriteSeq() { wseq_ = 0; }
  uint32_t readSeq() const { return rseq_; }
  uint64_t bytesRead() const { return rbytes_; }
  uint64_t bytesWritten() const { return wbytes_; }

  Stream& stream() { return *stream_; }
  // Reading side: runs before each read from the stream.
  void setBeforeRead(std::function<void()> f) { in_.setBeforeRead(std::move(f)); }

 private:
  size_t paddingFor(size_t payload) const;
  Error sealInto(uint8_t* p, std::span<const OutMessage> messages);

  std::shared_ptr<Stream> stream_;
  // Reading side.
  std::unique_ptr<PacketCipher> rcipher_;
  StreamReader in_;
  uint32_t rseq_ = 0;
  uint64_t rbytes_ = 0;
  // Writing side.
  std::unique_ptr<PacketCipher> wcipher_;
  // Packets are sealed here, then written as one message.
  std::unique_ptr<uint8_t[]> wbuf_;
  size_t wcap_ = 0;
  // Random padding is taken from a pool, one random-generator call per many packets.
  std::array<uint8_t, 4096> padPool_{};
  size_t padUsed_ = sizeof(padPool_);
  uint32_t wseq_ = 0;
  uint64_t wbytes_ = 0;
};

}  // namespace kv::ssh
