// Fuzzes the identification reader and the packet decoder, in the clear and under a keyed
// cipher chosen by the first input byte; with its bit 0x40, over a stream that lends its
// buffers, the rest of the input being messages of a length byte and that many bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>

#include "lib/ssh/cipher.h"
#include "lib/ssh/memory_stream.h"
#include "lib/ssh/packet.h"

using namespace kv::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& ciphers = cipherTable();
  const uint8_t sel = data[0];
  std::shared_ptr<kv::Stream> stream;
  if (sel & 0x40) {
    auto messages = std::make_shared<MessageStream>();
    for (size_t at = 1; at < size;) {
      const size_t n = std::min<size_t>(data[at], size - at - 1);
      messages->push({data + at + 1, data + at + 1 + n});
      at += 1 + n;
    }
    (void)messages->close();
    stream = messages;
  } else {
    stream = std::make_shared<MemoryStream>(data + 1, size - 1);
  }
  PacketConn pc(stream);
  if (sel & 0x80) {
    if (!pc.readIdent().ok()) return 0;
  }
  const size_t which = sel & 0x3f;
  if (which > 0 && which <= ciphers.size()) {
    const CipherInfo& c = ciphers[which - 1];
    const std::string mac = c.aead ? "" : macTable()[sel % macTable().size()].name;
    const size_t macKey = c.aead ? 0 : findMac(mac)->keySize;
    kv::crypto::SecretBytes key(c.keySize), iv(c.ivSize), mk(macKey);
    auto cipher = newPacketCipher(c.name, mac, false, key, iv, mk);
    if (cipher.ok()) pc.setReadCipher(std::move(cipher).value());
  }
  for (int i = 0; i < 64; i++) {
    auto p = pc.readPacket();
    if (!p.ok()) break;
  }
  return 0;
}
