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

kv::Error protocolError(const char* what) { return kv::Errorf("websocket: %s", what); }
}  // namespace

// Why a wire read failed, with the state moved on; a deadline closes the connection.
kv::Error WsConn::Impl::readFailed(Active& a, const kv::Error& err) {
  if (err.is(kv::ErrorKind::kDeadline)) return timedOut(a);
  if (err.is(kv::ErrorKind::kClosed)) return endedError();
  return endRead(err.is(kv::ErrorKind::kEOF) ? err : kv::Errorf("websocket: %s", err.text()));
}

kv::Error WsConn::Impl::endRead(const kv::Error& err) {
  std::lock_guard lk(mu_);
  on(Event::kReadEnded, err);
  return readErr_;
}

// At least n bytes in the stash.
kv::Error WsConn::Impl::fillStash(Active& a, size_t n, Deadline d) {
  if (stashBeg_ + n > stash_.size()) {
    std::memmove(stash_.data(), stash_.data() + stashBeg_, stashed());
    stashEnd_ -= stashBeg_;
    stashBeg_ = 0;
  }
  while (stashed() < n) {
    const size_t want = std::min(stash_.size() - stashEnd_, std::max(n - stashed(), kHeaderRead));
    auto got = wire->readSome(stash_.data() + stashEnd_, want, d);
    if (!got) return readFailed(a, got.error());
    stashEnd_ += *got;
  }
  return {};
}

// The header of the next data frame; control frames before it are answered.
kv::Error WsConn::Impl::nextDataHeader(Active& a, Deadline d, Header& h) {
  for (;;) {
    if (auto err = fillStash(a, 2, d)) return err;
    const uint8_t b0 = stash_[stashBeg_], b1 = stash_[stashBeg_ + 1];
    const uint8_t len7 = b1 & 0x7f;
    const size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
    if (b1 & 0x80) return endRead(protocolError("masked frame from the server"));
    if (b0 & 0x70) return endRead(protocolError("reserved bits set"));
    if (auto err = fillStash(a, head, d)) return err;
    h.fin = b0 & 0x80;
    h.opcode = b0 & 0x0f;
    h.size = len7;
    if (len7 >= 126) {
      h.size = 0;
      for (size_t i = 2; i < head; i++) h.size = h.size << 8 | stash_[stashBeg_ + i];
    }
    if (!(h.opcode & 0x8)) {
      if (h.opcode > kBinary) return endRead(protocolError("bad opcode"));
      if (h.size > kWsMaxMessageSize) return tooLarge();
      stashBeg_ += head;
      return {};
    }
    if (!h.fin || h.size > 125) return endRead(protocolError("bad control frame"));
    if (auto err = fillStash(a, head + h.size, d)) return err;
    std::string payload(reinterpret_cast<const char*>(stash_.data() + stashBeg_ + head), h.size);
    stashBeg_ += head + h.size;
    if (auto err = control(h.opcode, std::move(payload))) return err;
  }
}

// Exactly n payload bytes to p.
kv::Error WsConn::Impl::readExact(Active& a, uint8_t* p, size_t n, Deadline d) {
  const size_t k = std::min(n, stashed());
  std::memcpy(p, stash_.data() + stashBeg_, k);
  stashBeg_ += k;
  for (size_t at = k; at < n;) {
    auto got = wire->readSome(p + at, n - at, d);
    if (!got) return readFailed(a, got.error());
    at += *got;
  }
  return {};
}

// A fragmented message, gathered whole (peers seldom fragment), so its size is checked
// before any of it is handed out.
kv::Error WsConn::Impl::assemble(Active& a, Header h, Deadline d) {
  frag_.clear();
  fragPos_ = 0;
  for (;;) {
    if (h.size > kWsMaxMessageSize - frag_.size()) return tooLarge();
    const size_t at = frag_.size();
    frag_.resize(at + h.size);
    if (auto err = readExact(a, frag_.data() + at, h.size, d)) return err;
    if (h.fin) return {};
    if (auto err = nextDataHeader(a, d, h)) return err;
    if (h.opcode != kContinuation) return endRead(protocolError("bad continuation"));
  }
}

kv::Result<size_t> WsConn::Impl::read(uint8_t* buf, size_t len) {
  Active a(*this);
  if (!a.in) return kv::Error::Closed();
  Deadline d;
  {
    std::lock_guard lk(mu_);
    if (readErr_) return readErr_;
    if (state_ == State::kFailed) return sendErr_;
    d = readDeadline_;
  }
  if (payloadLeft_ == 0 && fragPos_ == frag_.size()) {
    Header h;
    if (auto err = nextDataHeader(a, d, h)) return err;
    if (h.opcode == kContinuation) return endRead(protocolError("bad continuation"));
    if (!h.fin) {
      if (auto err = assemble(a, h, d)) return err;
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
  if (payloadLeft_ == 0 || len == 0) return size_t{0};  // an empty message
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, payloadLeft_));
  size_t k;
  if (stashed() > 0) {
    k = std::min(n, stashed());
    std::memcpy(buf, stash_.data() + stashBeg_, k);
    stashBeg_ += k;
  } else {
    // Straight into the caller's buffer, with room for the next header to come along.
    stashBeg_ = stashEnd_ = 0;
    auto got = wire->readSome(buf, std::min(len, n + kMaxHead), d);
    if (!got) return readFailed(a, got.error());
    k = std::min(*got, n);
    std::memcpy(stash_.data(), buf + k, *got - k);
    stashEnd_ = *got - k;
  }
  payloadLeft_ -= k;
  return k;
}

// A control frame from the peer.
kv::Error WsConn::Impl::control(uint8_t op, std::string payload) {
  if (op == kPong) return {};
  if (op == kPing) {
    {
      std::lock_guard lk(mu_);
      replies_.push_back({kPing, std::move(payload)});
    }
    flushReplies();
    return {};
  }
  if (op != kClose) return endRead(protocolError("bad opcode"));
  int code = 0;
  std::string text;
  if (payload.size() >= 2) {
    code = static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    text = kv::Sprintf("websocket: close %d", code);
    if (payload.size() > 2) text += ": " + payload.substr(2);
  } else {
    text = "websocket: close 0";
  }
  kv::Error err;
  {
    std::lock_guard lk(mu_);
    on(Event::kPeerClosed, kv::Error(text, kv::ErrorKind::kEOF));
    err = readErr_;
    replies_.push_back({kClose, payload.substr(0, std::min<size_t>(payload.size(), 2))});
  }
  flushReplies();
  return err;
}

}  // namespace kivet
