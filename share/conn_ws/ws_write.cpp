// Sending frames on the writing thread (or, for a due reply, on the reading one while the
// sending side is free): each message framed and masked into our own buffer in one pass and
// handed whole to the wire, which over wss encrypts it on the same thread.
#include <cstring>

#include "lib/crypto/random.h"
#include "share/conn_ws/ws_stream.h"

namespace kivet {

using namespace ws;

namespace {

void maskCopy(uint8_t* out, const uint8_t* in, size_t n, const uint8_t key[4]) {
  uint64_t k;
  std::memcpy(&k, key, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&k) + 4, key, 4);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    v ^= k;
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; i++) out[i] = in[i] ^ key[i % 4];
}

// A final, masked frame header for n bytes; returns its length.
size_t frameHead(uint8_t* h, uint8_t opcode, size_t n, const uint8_t key[4]) {
  const int ext = n < 126 ? 0 : n <= 0xffff ? 2 : 8;  // bytes of extended length
  h[0] = static_cast<uint8_t>(0x80 | opcode);
  h[1] = static_cast<uint8_t>(0x80 | (ext == 0 ? n : ext == 2 ? 126 : 127));
  for (int b = 0; b < ext; b++) h[2 + b] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * (ext - 1 - b)));
  std::memcpy(h + 2 + ext, key, 4);
  return 2 + ext + 4;
}

}  // namespace

const uint8_t* WsConn::Impl::nextMask() {
  if (maskUsed_ + 4 > maskPool_.size()) {
    if (kv::crypto::randomBytes(maskPool_)) return nullptr;
    maskUsed_ = 0;
  }
  maskUsed_ += 4;
  return maskPool_.data() + maskUsed_ - 4;
}

kv::Error WsConn::Impl::sendFrame(const Use& u, uint8_t opcode, const uint8_t* p, size_t n) {
  const uint8_t* key = nextMask();
  if (!key) return fail(Event::kSendFailed, kv::Error("cannot get a masking key"));
  if (txCap_ < n + kMaxHead) {
    tx_ = std::make_unique_for_overwrite<uint8_t[]>(n + kMaxHead);
    txCap_ = n + kMaxHead;
  }
  const size_t h = frameHead(tx_.get(), opcode, n, key);
  maskCopy(tx_.get() + h, p, n, key);
  auto err = u.wire->writeAll(tx_.get(), h + n, u.d);
  if (txCap_ > kKeepBuffer) {
    tx_.reset();
    txCap_ = 0;
  }
  return err ? fail(Event::kSendFailed, err) : kv::Error();
}

void WsConn::Impl::sendReplies(const Use& u) {
  for (;;) {
    Control c;
    {
      std::lock_guard lk(mu_);
      if (replies_.empty() || closeSent_ || state_ == State::kFailed || state_ == State::kClosed) return;
      c = std::move(replies_.front());
      replies_.pop_front();
      if (c.opcode == kClose) closeSent_ = true;
    }
    if (sendFrame(u, c.opcode, reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size())) return;
  }
}

void WsConn::Impl::flushReplies() {
  for (;;) {
    Use u;
    {
      // Replies go out in states where writes fail: sendReplies looks.
      std::lock_guard lk(mu_);
      if (replies_.empty() || closeSent_ || !wire_) return;
      u = {wire_, writeDeadline_};
    }
    SendSide s{*this};
    if (s.take(Deadline{})) return;
    sendReplies(u);
  }
}

kv::Result<size_t> WsConn::Impl::write(const uint8_t* buf, size_t len) {
  Use u;
  if (auto err = use(false, u)) return err;
  SendSide s{*this};
  if (auto err = s.take(u.d)) return fail(Event::kSendFailed, err);
  // Again with the sending side held: no data frame follows our close reply.
  if (auto err = use(false, u)) return err;
  if (auto err = sendFrame(u, kBinary, buf, len)) return err;
  sendReplies(u);
  s.release();
  flushReplies();  // one queued as we let go
  return len;
}

}  // namespace kivet
