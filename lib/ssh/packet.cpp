/*
 * Turns a byte stream into SSH identification lines and packets, and back. Reading works on the
 * buffer of in_: a packet's length is decrypted and checked first, then the rest is awaited,
 * opened in place and returned as a view. Writing sizes a whole batch, seals it into wbuf_ and
 * hands it to the stream in one call. Each direction has its own cipher and sequence number, and
 * the number must advance once per packet to stay in step with the peer.
 */
#include "lib/ssh/packet.h"

#include <cstring>

#include "lib/crypto/random.h"
#include "lib/ssh/limits.h"

namespace kv::ssh {
namespace {

// Read buffer: room for the largest packet plus a large read behind it.
constexpr size_t kReadBuffer = limits::kMaxPacketLength + 64 * 1024 + 256 * 1024;

}  // namespace

PacketConn::PacketConn(std::shared_ptr<Stream> stream)
    : stream_(std::move(stream)), rcipher_(newNullCipher()), in_(*stream_, kReadBuffer), wcipher_(newNullCipher()) {}

Error PacketConn::writeIdent(std::string_view line) {
  // The limit leaves room for the two bytes added below. A CR or LF inside the line would end it
  // early and make the rest look like further input.
  if (line.size() > limits::kMaxIdentLength - 2 || line.substr(0, 4) != "SSH-" ||
      line.find_first_of("\r\n") != std::string_view::npos)
    return Error("ssh: invalid identification string");
  std::string out(line);
  out += "\r\n";
  auto w = stream_->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  return w ? Error() : w.error();
}

Result<std::string> PacketConn::readIdent() {
  size_t seen = 0;  // bytes of lines before the identification
  while (true) {
    // Look for the end of the next line in what is buffered; read more when there is none.
    size_t scanned = 0;
    // scanned marks what has already been searched, so a line arriving in small pieces is not
    // searched from its start each time.
    while (true) {
      const uint8_t* begin = in_.data();
      const void* nl = std::memchr(begin + scanned, '\n', in_.available() - scanned);
      if (nl) {
        size_t lineLen = static_cast<const uint8_t*>(nl) - begin + 1;
        std::string line(reinterpret_cast<const char*>(begin), lineLen);
        in_.consume(lineLen);
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("SSH-", 0) == 0) {
          // lineLen still includes the line ending, so the limit applies to the line as sent.
          if (lineLen > limits::kMaxIdentLength) return Error("ssh: identification line too long");
          if (line.rfind("SSH-2.0-", 0) != 0 && line.rfind("SSH-1.99-", 0) != 0)
            return Error("ssh: unsupported protocol version: " + line.substr(0, 32));
          if (line.find('\0') != std::string::npos) return Error("ssh: invalid identification line");
          return line;
        }
        seen += lineLen;
        if (seen > limits::kMaxPreIdentBytes) return Error("ssh: no identification line from the server");
        break;
      }
      scanned = in_.available();
      // A line with no end in sight counts too; otherwise a server that never sends a newline
      // could make this read without limit.
      if (seen + scanned > limits::kMaxPreIdentBytes) return Error("ssh: no identification line from the server");
      // Asking for one byte more than was searched forces new data in, so the loop cannot spin on
      // the same bytes.
      if (auto err = in_.fill(scanned + 1)) return err.wrap("ssh: reading identification");
    }
  }
}

Result<wire::View> PacketConn::readPacket() {
  // Some ciphers must see more than the four length bytes before they can decrypt the length.
  const size_t prefix = rcipher_->lengthPrefix();
  if (auto err = in_.fill(prefix)) return err;
  auto len = rcipher_->decryptLength(rseq_, in_.data());
  if (!len) return len.error();
  const size_t block = rcipher_->blockSize();
  // The length field counts towards block alignment only when it is encrypted. With 8-byte blocks,
  // a length of 12 passes as 12 + 4 = 16, but fails when the length is in clear.
  const size_t aligned = rcipher_->lengthInClear() ? *len : *len + 4;
  // Checked before waiting for the rest, so a wild length is never used to size a read. The last
  // condition makes sure the bytes already taken for the length belong to this packet.
  if (*len > limits::kMaxPacketLength || *len < limits::kMinPacketLength || aligned % block != 0 ||
      *len + 4 < prefix)
    return Error("ssh: invalid packet length " + std::to_string(*len));
  const size_t mac = rcipher_->macSize();
  const size_t total = 4 + size_t{*len} + mac;
  if (auto err = in_.fill(total)) return err;
  uint8_t* p = in_.data();
  if (auto err = rcipher_->open(rseq_, p, 4 + *len, p + 4 + *len)) return err;
  const size_t pad = p[4];
  // At least one payload byte must remain. With a length of 12, padding of 10 leaves one byte,
  // while 11 leaves none and would make the view below empty.
  if (pad < limits::kMinPadding || pad + 1 >= *len) return Error("ssh: invalid padding length");
  in_.consume(total);
  rseq_++;
  rbytes_ += total;
  return wire::View(p + 5, *len - 1 - pad);
}

// Pads to a whole number of blocks, always with at least one byte. With 8-byte blocks and an
// encrypted length, a payload of 8 gives 4 + 1 + 8 = 13 and padding of 3; that is below the
// minimum, so it becomes 11 and the packet takes 24 bytes.
size_t PacketConn::paddingFor(size_t payload) const {
  const size_t block = wcipher_->blockSize();
  const size_t base = (wcipher_->lengthInClear() ? 0 : 4) + 1 + payload;
  const size_t pad = block - base % block;
  return pad < limits::kMinPadding ? pad + block : pad;
}

Error PacketConn::writePackets(std::span<const OutMessage> messages) {
  const size_t mac = wcipher_->macSize();
  size_t total = 0;
  for (const auto& m : messages) {
    const size_t payload = m.head.size() + m.body.size();
    // The whole batch is sized before anything is sealed, so an oversized message fails without
    // using up a sequence number.
    if (payload > limits::kMaxPayload) return Error("ssh: packet too large");
    total += 4 + 1 + payload + paddingFor(payload) + mac;
  }
  if (wcap_ < total) {
    wbuf_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    wcap_ = total;
  }
  if (auto err = sealInto(wbuf_.get(), messages)) return err;
  wbytes_ += total;
  auto w = stream_->write(wbuf_.get(), total);
  return w ? Error() : w.error();
}

Error PacketConn::sealInto(uint8_t* p, std::span<const OutMessage> messages) {
  const size_t mac = wcipher_->macSize();
  for (const auto& m : messages) {
    const size_t payload = m.head.size() + m.body.size();
    const size_t pad = paddingFor(payload);
    const size_t len = 1 + payload + pad;
    wire::putU32(p, static_cast<uint32_t>(len));
    p[4] = static_cast<uint8_t>(pad);
    if (!m.head.empty()) std::memcpy(p + 5, m.head.data(), m.head.size());
    // Padding never spans two fills: with 4090 bytes used and 8 needed, the last 6 are dropped and
    // the pool is filled anew. padUsed_ starts at the pool's size, so the first packet triggers
    // the first fill.
    if (padUsed_ + pad > padPool_.size()) {
      if (auto err = crypto::randomBytes(padPool_)) return err;
      padUsed_ = 0;
    }
    // Leaves a gap for the body. With a head of 1 byte and a body of 3, the head is at offset 5,
    // the gap at 6 to 8 and the padding starts at 9.
    std::memcpy(p + 5 + payload, padPool_.data() + padUsed_, pad);
    padUsed_ += pad;
    // The body goes in with the encryption's pass.
    if (auto err = wcipher_->sealGathered(wseq_, p, 4 + len, p + 4 + len, m.body.data(), 5 + m.head.size(),
                                          m.body.size()))
      return err;
    wseq_++;
    p += 4 + len + mac;
  }
  return {};
}

}  // namespace kv::ssh
