// The WebSocket message stream (RFC 6455 §5) over the upgraded wire: its state machine, the
// close that any thread may call, and the public face. See ws_stream.h for the threads.
#include "share/conn_ws/ws_stream.h"

#include <cstring>

namespace kivet {

using namespace ws;

// kClosed is final: no case leaves it. The first read error is kept, except that the peer's close
// frame replaces it while the state is kOpen or kReadEnded.
void WsConn::Impl::on(Event e, const kv::Error& err) {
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

kv::Error WsConn::Impl::status(bool reading) const {
  if (state_ == State::kClosed) return kv::Error::Closed();
  // Comes before sendErr_, so the peer's close code still reaches the reader after a later send
  // has failed.
  if (reading && readErr_) return readErr_;
  if (state_ == State::kFailed) return sendErr_;
  if (!reading && state_ == State::kPeerClosed) return kv::Error("websocket: closed by the peer", kv::ErrorKind::kEOF);
  return {};
}

kv::Error WsConn::Impl::fail(Event e, kv::Error err) {
  // Handled before locking, since close() takes mu_ too. This call reports the timeout; later ones
  // get the closed error.
  if (err.is(kv::ErrorKind::kDeadline)) {
    (void)close();
    return err;
  }
  std::lock_guard lk(mu_);
  // Closed: the wire was woken, by close() or by a failed send that already set the state.
  if (!err.is(kv::ErrorKind::kClosed)) {
    if (e == Event::kSendFailed || !err.is(kv::ErrorKind::kEOF)) err = kv::Errorf("websocket: %s", err.text());
    on(e, err);
    if (e == Event::kSendFailed && wire_) wire_->wake();  // the reader learns it too
  }
  // The recorded state decides, not err: a reader woken by a failed send gets sendErr_ here
  // instead of a bare closed error.
  auto told = status(e != Event::kSendFailed);
  return told ? told : kv::Error::Closed();
}

kv::Error WsConn::Impl::close() {
  std::shared_ptr<Wire> w;
  {
    std::lock_guard lk(mu_);
    on(Event::kClose);
    // Moved out so that, if this is the last hold, the wire's deleter runs without mu_. A second
    // close() finds wire_ empty and wakes nothing.
    w = std::move(wire_);
  }
  sendFree_.notify_all();
  if (w) w->wake();
  return {};
}

kv::Error WsConn::Impl::use(bool reading, Use& u) {
  std::lock_guard lk(mu_);
  // The deadline is a copy, so setting a new one later does not change this Use. The wire is null
  // after close(), but then status() returns an error.
  u = {wire_, reading ? readDeadline_ : writeDeadline_};
  return status(reading);
}

namespace ws {
std::shared_ptr<WsConn> makeWsConn(std::unique_ptr<Wire> wire, std::string leftover) {
  auto im = std::make_unique<WsConn::Impl>();
  im->local = wire->localAddr();
  im->remote = wire->remoteAddr();
  im->wire_ = std::shared_ptr<Wire>(wire.release(), [](Wire* w) {
    w->discardUnread();
    delete w;
  });
  // Bytes left over from the upgrade are the start of the frame stream, so they must be parsed
  // before anything from the wire.
  if (leftover.size() > im->stash_.size()) im->stash_.resize(leftover.size());
  std::memcpy(im->stash_.data(), leftover.data(), leftover.size());
  im->stashEnd_ = leftover.size();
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
  setReadDeadline(t);
  setWriteDeadline(t);
}
void WsConn::setReadDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu_);
  impl_->readDeadline_ = t;
}
void WsConn::setWriteDeadline(kv::Clock::time_point t) {
  std::lock_guard lk(impl_->mu_);
  // Also bounds the pongs and close replies that flushReplies() sends from the reading thread.
  impl_->writeDeadline_ = t;
}

}  // namespace kivet
