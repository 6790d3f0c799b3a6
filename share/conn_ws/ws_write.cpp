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
  size_t i = 0;
  h[i++] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[i++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    h[i++] = 0x80 | 126;
    h[i++] = static_cast<uint8_t>(n >> 8);
    h[i++] = static_cast<uint8_t>(n);
  } else {
    h[i++] = 0x80 | 127;
    for (int b = 7; b >= 0; b--) h[i++] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (8 * b));
  }
  std::memcpy(h + i, key, 4);
  return i + 4;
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

// Sending side held: one whole frame out, or the state moved to kFailed.
kv::Error WsConn::Impl::sendFrame(Active& a, uint8_t opcode, const uint8_t* p, size_t n, Deadline d) {
  const uint8_t* key = nextMask();
  if (!key) return sendFailed(a, kv::Error("cannot get a masking key"));
  if (txCap_ < n + kMaxHead) {
    tx_ = std::make_unique_for_overwrite<uint8_t[]>(n + kMaxHead);
    txCap_ = n + kMaxHead;
  }
  const size_t h = frameHead(tx_.get(), opcode, n, key);
  maskCopy(tx_.get() + h, p, n, key);
  auto err = wire->writeAll(tx_.get(), h + n, d);
  if (txCap_ > kKeepBuffer) {
    tx_.reset();
    txCap_ = 0;
  }
  if (err) return sendFailed(a, err);
  return {};
}

kv::Error WsConn::Impl::sendFailed(Active& a, const kv::Error& err) {
  if (err.is(kv::ErrorKind::kDeadline)) return timedOut(a);
  if (err.is(kv::ErrorKind::kClosed)) return endedError();
  std::lock_guard lk(mu_);
  on(Event::kSendFailed, kv::Errorf("websocket: %s", err.text()));
  wire->wake();  // the reader learns it too
  return state_ == State::kFailed ? sendErr_ : kv::Error::Closed();
}

// Sending side held: the replies that are due.
void WsConn::Impl::sendReplies(Active& a) {
  for (;;) {
    Control c;
    Deadline d;
    {
      std::lock_guard lk(mu_);
      if (replies_.empty() || closeSent_ || state_ == State::kFailed || state_ == State::kClosed) return;
      c = std::move(replies_.front());
      replies_.pop_front();
      if (c.opcode == kClose) closeSent_ = true;
      d = writeDeadline_;
    }
    const uint8_t op = c.opcode == kPing ? uint8_t{kPong} : c.opcode;
    if (sendFrame(a, op, reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size(), d)) return;
  }
}

// Sends due replies if the sending side is free; its holder sends them otherwise.
void WsConn::Impl::flushReplies() {
  Active a(*this);
  if (!a.in) return;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (replies_.empty() || closeSent_) return;
    }
    SendSide s(*this);
    if (!s.tryTake()) return;
    sendReplies(a);
  }
}

kv::Result<size_t> WsConn::Impl::write(const uint8_t* buf, size_t len) {
  Active a(*this);
  if (!a.in) return kv::Error::Closed();
  Deadline d;
  {
    std::lock_guard lk(mu_);
    d = writeDeadline_;
  }
  SendSide s(*this);
  if (!s.take(d)) {
    if (d != kNoDeadline && kv::Clock::now() >= d) return timedOut(a);
    return endedError();
  }
  {
    // Checked with the sending side held: no data frame follows our close reply.
    std::lock_guard lk(mu_);
    if (state_ == State::kClosed) return kv::Error::Closed();
    if (state_ == State::kFailed) return sendErr_;
    if (state_ == State::kPeerClosed) return kv::Error("websocket: closed by the peer", kv::ErrorKind::kEOF);
  }
  if (auto err = sendFrame(a, kBinary, buf, len, d)) return err;
  sendReplies(a);
  s.release();
  flushReplies();  // one queued as we let go
  return len;
}

}  // namespace kivet
