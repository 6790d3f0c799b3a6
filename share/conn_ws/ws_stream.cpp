// The WebSocket message stream (RFC 6455 §5) over the upgraded wire: its state machine, the
// close that any thread may call, and the public face. See ws_stream.h for the threads.
#include "share/conn_ws/ws_stream.h"

#include <cstring>

namespace kivet {

using namespace ws;

// mu_ held: the one place the state changes.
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

kv::Error WsConn::Impl::close() {
  std::unique_ptr<Wire> w;
  {
    std::unique_lock lk(mu_);
    if (state_ == State::kClosed && !wire) return {};
    on(Event::kClose);
    if (wire) wire->wake();
    sendFree_.notify_all();
    idle_.wait(lk, [&] { return active_ == 0; });
    w = std::move(wire);
  }
  if (w) w->discardUnread();
  return {};  // w closes the socket here
}

kv::Error WsConn::Impl::timedOut(Active& a) {
  a.leave();
  (void)close();
  return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
}

// The error of a call that found the connection unusable: closed, or a send failed.
kv::Error WsConn::Impl::endedError() {
  std::lock_guard lk(mu_);
  if (state_ == State::kFailed) return sendErr_;
  return kv::Error::Closed();
}

namespace ws {
std::shared_ptr<WsConn> makeWsConn(std::unique_ptr<Wire> wire, std::string leftover) {
  auto im = std::make_unique<WsConn::Impl>();
  im->local = wire->localAddr();
  im->remote = wire->remoteAddr();
  im->wire = std::move(wire);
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
