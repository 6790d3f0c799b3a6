// The WebSocket message stream (RFC 6455 §5) over the upgraded wire. read() runs on the
// reading thread and parses the peer's frames; write() runs on the writing thread and frames,
// masks and sends one message. Control replies (pong, the close reply) go out on whichever of
// the two holds the sending side when one is due.
//
// Lock order: sendMu_ (the sending side, held for one whole frame) before the wire's TLS
// session lock before mu_ (state, deadlines, pending replies; never held while blocking).
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/base/format.h"
#include "lib/crypto/random.h"
#include "share/conn_ws/wire.h"
#include "share/conn_ws/ws_conn.h"

namespace kivet {

using namespace ws;

namespace {

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
constexpr size_t kMaxHead = 14;
// Header bytes and whatever came along with them; payloads go straight to the caller's buffer.
constexpr size_t kStash = 4096;
// A read for a header asks for this much, so a small message comes whole in one call.
constexpr size_t kHeaderRead = 512;
// A send buffer above this is released after its message, so one large message does not pin memory.
constexpr size_t kKeepSendBuffer = 256 * 1024 + kMaxHead;

// What happened to the connection; the state follows from it in Impl::on.
enum class Event { kReadEnded, kPeerClosed, kSendFailed, kClose };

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

kv::Error protocolError(const char* what) { return kv::Errorf("websocket: %s", what); }

}  // namespace

struct WsConn::Impl {
  // The connection's states; changed only in on().
  enum class State {
    kOpen,        // both ways
    kReadEnded,   // the peer's side ended (EOF, reset, a bad frame): reads tell why, writes go on
    kPeerClosed,  // the peer's close frame came: reads tell its code, writes fail, the reply goes out
    kFailed,      // a send failed: nothing more is sent; reads and writes tell
    kClosed,      // close() or a deadline: everything ends with "use of closed network connection"
  };

  std::unique_ptr<Wire> wire;
  std::string local, remote;

  std::mutex mu_;
  std::condition_variable idle_;
  State state_ = State::kOpen;
  kv::Error readErr_, sendErr_;
  int active_ = 0;  // calls using the wire; close() frees it once none is left
  Deadline readDeadline_ = kNoDeadline, writeDeadline_ = kNoDeadline;
  struct Control {
    uint8_t opcode;
    std::string payload;
  };
  std::deque<Control> replies_;  // due pongs and the close reply
  bool closeSent_ = false;       // nothing follows our close frame

  std::timed_mutex sendMu_;
  // Owned by the holder of sendMu_.
  std::unique_ptr<uint8_t[]> tx_;
  size_t txCap_ = 0;
  std::array<uint8_t, 256> maskPool_{};
  size_t maskUsed_ = sizeof(maskPool_);

  // The reading thread's.
  uint8_t stash_[kStash];
  size_t stashBeg_ = 0, stashEnd_ = 0;
  uint64_t payloadLeft_ = 0;   // of the current unfragmented message
  std::vector<uint8_t> frag_;  // a fragmented message, gathered
  size_t fragPos_ = 0;

  // mu_ held: the one place the state changes.
  void on(Event e, const kv::Error& err = {}) {
    switch (e) {
      case Event::kReadEnded:
        if (state_ == State::kOpen) state_ = State::kReadEnded;
        if (state_ != State::kClosed && !readErr_) readErr_ = err;
        break;
      case Event::kPeerClosed:
        if (state_ == State::kOpen || state_ == State::kReadEnded) {
          state_ = State::kPeerClosed;
          readErr_ = err;
        }
        break;
      case Event::kSendFailed:
        if (state_ != State::kFailed && state_ != State::kClosed) {
          state_ = State::kFailed;
          sendErr_ = err;
        }
        break;
      case Event::kClose: state_ = State::kClosed; break;
    }
  }

  // A call that uses the wire; close() waits for these to leave.
  struct Active {
    Impl& im;
    bool in = false;
    explicit Active(Impl& i) : im(i) {
      std::lock_guard lk(im.mu_);
      if (im.state_ == State::kClosed) return;
      im.active_++;
      in = true;
    }
    ~Active() { leave(); }
    void leave() {
      if (!in) return;
      in = false;
      std::lock_guard lk(im.mu_);
      if (--im.active_ == 0) im.idle_.notify_all();
    }
  };

  kv::Error close() {
    std::unique_ptr<Wire> w;
    {
      std::unique_lock lk(mu_);
      if (state_ == State::kClosed && !wire) return {};
      on(Event::kClose);
      if (wire) wire->wake();
      idle_.wait(lk, [&] { return active_ == 0; });
      w = std::move(wire);
    }
    if (w) w->discardUnread();
    return {};  // w closes the socket here
  }

  kv::Error timedOut(Active& a) {
    a.leave();
    (void)close();
    return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
  }

  // The error of a call that found the connection unusable: closed, or a send failed.
  kv::Error endedError() {
    std::lock_guard lk(mu_);
    if (state_ == State::kFailed) return sendErr_;
    return kv::Error::Closed();
  }

  // ---- reading ----

  size_t stashed() const { return stashEnd_ - stashBeg_; }

  // Why a wire read failed, with the state moved on; a deadline closes the connection.
  kv::Error readFailed(Active& a, const kv::Error& err) {
    if (err.is(kv::ErrorKind::kDeadline)) return timedOut(a);
    if (err.is(kv::ErrorKind::kClosed)) return endedError();
    return endRead(err.is(kv::ErrorKind::kEOF) ? err : kv::Errorf("websocket: %s", err.text()));
  }

  kv::Error endRead(const kv::Error& err) {
    std::lock_guard lk(mu_);
    on(Event::kReadEnded, err);
    return readErr_;
  }

  // At least n bytes in the stash.
  kv::Error fillStash(Active& a, size_t n, Deadline d) {
    if (stashBeg_ + n > kStash) {
      std::memmove(stash_, stash_ + stashBeg_, stashed());
      stashEnd_ -= stashBeg_;
      stashBeg_ = 0;
    }
    while (stashed() < n) {
      const size_t want = std::min(kStash - stashEnd_, std::max(n - stashed(), kHeaderRead));
      auto got = wire->readSome(stash_ + stashEnd_, want, d);
      if (!got) return readFailed(a, got.error());
      stashEnd_ += *got;
    }
    return {};
  }

  struct Header {
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t size = 0;
  };

  // The header of the next data frame; control frames before it are answered.
  kv::Error nextDataHeader(Active& a, Deadline d, Header& h) {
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
      std::string payload(reinterpret_cast<const char*>(stash_ + stashBeg_ + head), h.size);
      stashBeg_ += head + h.size;
      if (auto err = control(h.opcode, std::move(payload))) return err;
    }
  }

  kv::Error tooLarge() { return endRead(kv::Errorf("websocket: message larger than %d bytes", kWsMaxMessageSize)); }

  // Exactly n payload bytes to p.
  kv::Error readExact(Active& a, uint8_t* p, size_t n, Deadline d) {
    const size_t k = std::min(n, stashed());
    std::memcpy(p, stash_ + stashBeg_, k);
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
  kv::Error assemble(Active& a, Header h, Deadline d) {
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

  kv::Result<size_t> read(uint8_t* buf, size_t len) {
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
        if (frag_.capacity() > kKeepSendBuffer) frag_.shrink_to_fit();
        fragPos_ = 0;
      }
      return k;
    }
    if (payloadLeft_ == 0 || len == 0) return size_t{0};  // an empty message
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len, payloadLeft_));
    size_t k;
    if (stashed() > 0) {
      k = std::min(n, stashed());
      std::memcpy(buf, stash_ + stashBeg_, k);
      stashBeg_ += k;
    } else {
      // Straight into the caller's buffer, with room for the next header to come along.
      stashBeg_ = stashEnd_ = 0;
      auto got = wire->readSome(buf, std::min(len, n + kMaxHead), d);
      if (!got) return readFailed(a, got.error());
      k = std::min(*got, n);
      std::memcpy(stash_, buf + k, *got - k);
      stashEnd_ = *got - k;
    }
    payloadLeft_ -= k;
    return k;
  }

  // A control frame from the peer.
  kv::Error control(uint8_t op, std::string payload) {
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

  // ---- writing ----

  const uint8_t* nextMask() {
    if (maskUsed_ + 4 > maskPool_.size()) {
      if (kv::crypto::randomBytes(maskPool_)) return nullptr;
      maskUsed_ = 0;
    }
    maskUsed_ += 4;
    return maskPool_.data() + maskUsed_ - 4;
  }

  // sendMu_ held: one whole frame out, or the state moved to kFailed.
  kv::Error sendFrame(Active& a, uint8_t opcode, const uint8_t* p, size_t n, Deadline d) {
    const uint8_t* key = nextMask();
    if (!key) return sendFailed(a, kv::Error("cannot get a masking key"));
    if (txCap_ < n + kMaxHead) {
      tx_ = std::make_unique_for_overwrite<uint8_t[]>(n + kMaxHead);
      txCap_ = n + kMaxHead;
    }
    const size_t h = frameHead(tx_.get(), opcode, n, key);
    maskCopy(tx_.get() + h, p, n, key);
    auto err = wire->writeAll(tx_.get(), h + n, d);
    if (txCap_ > kKeepSendBuffer) {
      tx_.reset();
      txCap_ = 0;
    }
    if (err) return sendFailed(a, err);
    return {};
  }

  kv::Error sendFailed(Active& a, const kv::Error& err) {
    if (err.is(kv::ErrorKind::kDeadline)) return timedOut(a);
    if (err.is(kv::ErrorKind::kClosed)) return endedError();
    std::lock_guard lk(mu_);
    on(Event::kSendFailed, kv::Errorf("websocket: %s", err.text()));
    wire->wake();  // the reader learns it too
    return state_ == State::kFailed ? sendErr_ : kv::Error::Closed();
  }

  // sendMu_ held: the replies that are due.
  void sendReplies(Active& a) {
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
  void flushReplies() {
    Active a(*this);
    if (!a.in) return;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (replies_.empty() || closeSent_) return;
      }
      std::unique_lock s(sendMu_, std::try_to_lock);
      if (!s) return;
      sendReplies(a);
    }
  }

  kv::Result<size_t> write(const uint8_t* buf, size_t len) {
    Active a(*this);
    if (!a.in) return kv::Error::Closed();
    Deadline d;
    {
      std::lock_guard lk(mu_);
      d = writeDeadline_;
    }
    std::unique_lock s(sendMu_, std::defer_lock);
    if (d == kNoDeadline) {
      s.lock();
    } else if (!s.try_lock_until(d)) {
      return timedOut(a);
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
    s.unlock();
    flushReplies();  // one queued as we let go
    return len;
  }
};

namespace ws {
std::shared_ptr<WsConn> makeWsConn(std::unique_ptr<Wire> wire, std::string leftover) {
  auto im = std::make_unique<WsConn::Impl>();
  im->local = wire->localAddr();
  im->remote = wire->remoteAddr();
  im->wire = std::move(wire);
  const size_t n = std::min(leftover.size(), kStash);
  std::memcpy(im->stash_, leftover.data(), n);
  im->stashEnd_ = n;
  return std::make_shared<WsConn>(std::move(im));
}
}  // namespace ws

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() { (void)impl_->close(); }

kv::Result<size_t> WsConn::read(uint8_t* buf, size_t len) { return impl_->read(buf, len); }
kv::Result<size_t> WsConn::write(const uint8_t* buf, size_t len) { return impl_->write(buf, len); }
kv::Error WsConn::close() { return impl_->close(); }
std::string WsConn::localAddr() const { return impl_->local; }
std::string WsConn::remoteAddr() const { return impl_->remote; }

void WsConn::setDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu_);
  impl_->readDeadline_ = impl_->writeDeadline_ = t;
}
void WsConn::setReadDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu_);
  impl_->readDeadline_ = t;
}
void WsConn::setWriteDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu_);
  impl_->writeDeadline_ = t;
}

}  // namespace kivet
