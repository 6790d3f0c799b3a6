// Packet protection in one direction (RFC 4253 §6.3-6.4, RFC 5647 for AES-GCM, the OpenSSH
// chacha20-poly1305 and encrypt-then-MAC forms). Each algorithm is one row of a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/random.h"

namespace kv::ssh {

// One keyed direction. A packet in a buffer is: uint32 length, then length bytes (padding
// length, payload, padding), then macSize() bytes of tag.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // Alignment of the packet (without the length field when lengthInClear()).
  virtual size_t blockSize() const = 0;
  virtual size_t macSize() const = 0;
  // Bytes needed at the start of a packet to learn its length.
  virtual size_t lengthPrefix() const = 0;
  // True when the length field is not part of the block alignment (AEAD and encrypt-then-MAC).
  virtual bool lengthInClear() const = 0;
  // Reading: the packet length from the first lengthPrefix() bytes at p (may decrypt them in place).
  virtual Result<uint32_t> decryptLength(uint32_t seq, uint8_t* p) = 0;
  // Reading: checks the tag and decrypts in place the packet of n bytes (length field included)
  // at p. On failure nothing in p may be used.
  virtual Error open(uint32_t seq, uint8_t* p, size_t n, const uint8_t* tag) = 0;
  // Writing: encrypts in place the n bytes at p (length field included) and writes the tag.
  virtual Error seal(uint32_t seq, uint8_t* p, size_t n, uint8_t* tag) = 0;
  // Writing, the same with the len bytes at p + at taken from `from` (p's bytes there are not
  // read): a large payload is then copied by the encryption's own pass.
  virtual Error sealGathered(uint32_t seq, uint8_t* p, size_t n, uint8_t* tag, const uint8_t* from, size_t at,
                             size_t len) {
    if (len > 0) std::memcpy(p + at, from, len);
    return seal(seq, p, n, tag);
  }
};

struct CipherInfo {
  const char* name;
  size_t keySize, ivSize;
  bool aead;  // carries its own integrity; the negotiated MAC is not used
};
struct MacInfo {
  const char* name;
  size_t keySize;
};

// The supported algorithms in our order of preference.
const std::vector<CipherInfo>& cipherTable();
const std::vector<MacInfo>& macTable();
const CipherInfo* findCipher(const std::string& name);
const MacInfo* findMac(const std::string& name);

// Packets before the first NEWKEYS.
std::unique_ptr<PacketCipher> newNullCipher();
// mac is ignored for AEAD ciphers.
Result<std::unique_ptr<PacketCipher>> newPacketCipher(const std::string& cipher, const std::string& mac, bool encrypt,
                                                      const crypto::SecretBytes& key, const crypto::SecretBytes& iv,
                                                      const crypto::SecretBytes& macKey);

}  // namespace kv::ssh
