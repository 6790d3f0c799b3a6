// Reading the peer's frames (RFC 6455 §5.2) on the reading thread: unfragmented payloads go
// straight from the wire into the caller's buffer; control frames are answered on the way.
#include <algorithm>
#include <cstring>

#include "share/conn_ws/ws_stream.h"

namespace kivet {

using namespace ws;

namespace {
// A read for a header asks for this much, so a small message comes whole in one call.
constexpr size_t kHeaderRead = 512;

kv::Error tooLarge() { return kv::Errorf("message larger than %d bytes", kWsMaxMessageSize); }
}  // namespace

// May move the unread bytes, so callers must index from stashBeg_ afresh after each call. n must
// fit in the stash; the largest request here is a whole control frame, at most 10 + 125 bytes.
kv::Error WsConn::Impl::fillStash(const Use& u, size_t n) {
  if (stashBeg_ + n > stash_.size()) {
    std::memmove(stash_.data(), stash_.data() + stashBeg_, stashed());
    stashEnd_ -= stashBeg_;
    stashBeg_ = 0;
  }
  while (stashed() < n) {
    const size_t want = std::min(stash_.size() - stashEnd_, std::max(n - stashed(), kHeaderRead));
    auto got = u.wire->readSome(stash_.data() + stashEnd_, want, u.d);
    if (!got) return fail(Event::kReadEnded, got.error());
    stashEnd_ += *got;
  }
  return {};
}

kv::Result<size_t> WsConn::Impl::payload(const Use& u, uint8_t* p, size_t n, size_t room) {
  size_t k = std::min(n, stashed());
  // Stashed bytes are returned at once, even if fewer than n, so a wait on the wire never delays
  // them; n == 0 does not touch the wire.
  if (k > 0 || n == 0) {
    std::memcpy(p, stash_.data() + stashBeg_, k);
    stashBeg_ += k;
    return k;
  }
  stashBeg_ = stashEnd_ = 0;
  auto got = u.wire->readSome(p, room, u.d);
  if (!got) return fail(Event::kReadEnded, got.error());
  // With n = 100, room = 114 and 110 bytes read, k is 100 and the 10 beyond it, which belong to
  // the next frame, go to the front of the emptied stash.
  k = std::min(*got, n);
  std::memcpy(stash_.data(), p + k, *got - k);
  stashEnd_ = *got - k;
  return k;
}

kv::Error WsConn::Impl::nextDataHeader(const Use& u, Header& h) {
  for (;;) {
    if (auto err = fillStash(u, 2)) return err;
    // Only peeked at: stashBeg_ moves once the header has been checked.
    const uint8_t b0 = stash_[stashBeg_], b1 = stash_[stashBeg_ + 1];
    const uint8_t len7 = b1 & 0x7f;
    const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (b1 & 0x80) return fail(Event::kReadEnded, kv::Error("masked frame from the server"));
    if (b0 & 0x70) return fail(Event::kReadEnded, kv::Error("reserved bits set"));
    if (auto err = fillStash(u, head)) return err;
    h.fin = b0 & 0x80;
    h.opcode = b0 & 0x0f;
    h.size = len7;
    if (len7 >= 126) {
      h.size = 0;
      for (size_t i = 2; i < head; i++) h.size = h.size << 8 | stash_[stashBeg_ + i];
    }
    if (!(h.opcode & 0x8)) {
      if (h.opcode > kBinary) return fail(Event::kReadEnded, kv::Error("bad opcode"));
      // Checked before the size is used for any buffer or count, as the 64-bit field can claim
      // anything.
      if (h.size > kWsMaxMessageSize) return fail(Event::kReadEnded, tooLarge());
      stashBeg_ += head;
      return {};
    }
    if (!h.fin || h.size > 125) return fail(Event::kReadEnded, kv::Error("bad control frame"));
    if (auto err = fillStash(u, head + h.size)) return err;
    std::string payload(reinterpret_cast<const char*>(stash_.data() + stashBeg_ + head), h.size);
    stashBeg_ += head + h.size;
    // Ping and pong normally return no error and the loop goes on to the next header; a close
    // frame returns the error that ends the read.
    if (auto err = control(h.opcode, std::move(payload))) return err;
  }
}

kv::Error WsConn::Impl::assemble(const Use& u, Header h) {
  frag_.clear();
  fragPos_ = 0;
  for (;;) {
    // Written as a subtraction so that no sum can overflow; frag_ never exceeds the limit, so the
    // right side does not wrap.
    if (h.size > kWsMaxMessageSize - frag_.size()) return fail(Event::kReadEnded, tooLarge());
    const size_t at = frag_.size();
    frag_.resize(at + h.size);
    for (size_t i = at; i < frag_.size();) {
      // Room equals n, so the wire cannot write past the end of frag_.
      auto got = payload(u, frag_.data() + i, frag_.size() - i, frag_.size() - i);
      if (!got) return got.error();
      i += *got;
    }
    if (h.fin) return {};
    if (auto err = nextDataHeader(u, h)) return err;
    if (h.opcode != kContinuation) return fail(Event::kReadEnded, kv::Error("bad continuation"));
  }
}

kv::Result<size_t> WsConn::Impl::read(uint8_t* buf, size_t len) {
  Use u;
  if (auto err = use(true, u)) return err;
  // A new header is due only when the last message is used up, whichever way it was held; what did
  // not fit in buf waits for the next calls.
  if (payloadLeft_ == 0 && fragPos_ == frag_.size()) {
    Header h;
    if (auto err = nextDataHeader(u, h)) return err;
    if (h.opcode == kContinuation) return fail(Event::kReadEnded, kv::Error("bad continuation"));
    if (!h.fin) {
      if (auto err = assemble(u, h)) return err;
    } else {
      payloadLeft_ = h.size;
    }
  }
  if (fragPos_ < frag_.size()) {
    const size_t k = std::min(len, frag_.size() - fragPos_);
    std::memcpy(buf, frag_.data() + fragPos_, k);
    fragPos_ += k;
    if (fragPos_ == frag_.size()) {
      frag_.clear();
      if (frag_.capacity() > kKeepBuffer) frag_.shrink_to_fit();
      fragPos_ = 0;
    }
    return k;
  }
  // Also reached after fragments that were all empty, and with len 0, which leaves payloadLeft_
  // for the next call.
  if (payloadLeft_ == 0 || len == 0) return size_t{0};  // an empty message
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, payloadLeft_));
  // With len 4096 and 100 bytes left, room is 114; with len 100 it is 100, so the caller's buffer
  // is never overrun.
  auto k = payload(u, buf, n, std::min(len, n + kMaxHead));
  if (k) payloadLeft_ -= *k;
  return k;
}

kv::Error WsConn::Impl::control(uint8_t op, std::string payload) {
  if (op == kPong) return {};
  if (op == kPing) {
    {
      std::lock_guard lk(mu_);
      replies_.push_back({kPong, std::move(payload)});
    }
    flushReplies();
    return {};
  }
  if (op != kClose) return fail(Event::kReadEnded, kv::Error("bad opcode"));
  std::string text = "websocket: close 0";
  if (payload.size() >= 2) {
    // Bytes 0x03 0xE8 give 1000; a payload under two bytes keeps code 0.
    text = kv::Sprintf("websocket: close %d", static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
    if (payload.size() > 2) text += ": " + payload.substr(2);
  }
  kv::Error err;
  {
    std::lock_guard lk(mu_);
    on(Event::kPeerClosed, kv::Error(text, kv::ErrorKind::kEOF));
    // Asked under the same lock: if close() came first, the read gets the closed error, not the
    // peer's code.
    err = status(true);
    replies_.push_back({kClose, payload.substr(0, std::min<size_t>(payload.size(), 2))});
  }
  flushReplies();
  return err;
}

}  // namespace kivet
