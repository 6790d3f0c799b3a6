// The datagram framing of a UDP tunnel channel: each direction of the channel carries a gob
// stream of UDPMessage values, described once per direction before the first value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/stream.h"
#include "share/comm/gob.h"

namespace kivet {

// A server-side peer's address. IP holds the address bytes as the peer sent them (4 or 16,
// or none); they are sent back unchanged.
struct UDPAddr {
  std::vector<uint8_t> IP;
  int64_t Port = 0;
  std::string Zone;

  // "1.2.3.4:53", "[fe80::1%eth0]:53", ":53" without an address.
  std::string String() const;
  bool operator==(const UDPAddr&) const = default;
};

struct UDPMessage {
  UDPAddr Addr;
  std::vector<uint8_t> Data;
  bool operator==(const UDPMessage&) const = default;
};

// The text form of an IP address: dotted quad for IPv4 and IPv4-mapped IPv6, RFC 5952 for
// IPv6, empty for none, "?" and hex for any other length.
std::string IPString(const std::vector<uint8_t>& ip);

// Encoder and decoder over one channel. Encode may be called from any thread (whole messages
// never interleave); Decode from one reader thread at a time.
class UDPChannel {
 public:
  explicit UDPChannel(std::shared_ptr<kv::Stream> stream);

  kv::Error Encode(const UDPMessage& m);
  // The next message; kEOF at a clean end of the stream.
  kv::Result<UDPMessage> Decode();

  // The bytes Encode writes for m (with the type descriptions when first is set).
  static std::string Marshal(const UDPMessage& m, bool first);

 private:
  kv::Result<UDPMessage> decodeValue(gob::Reader& r, int64_t type);

  std::shared_ptr<kv::Stream> stream_;

  // Guards typesSent_ and serialises writes on stream_.
  std::mutex encMu_;
  bool typesSent_ = false;

  // Decoder state; used by the reading thread only.
  gob::MessageReader messages_;
  gob::Types types_;
};

inline std::shared_ptr<UDPChannel> NewUDPChannel(std::shared_ptr<kv::Stream> stream) {
  return std::make_shared<UDPChannel>(std::move(stream));
}

}  // namespace kivet
