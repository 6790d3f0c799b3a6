// The byte path's reads and writes, plain or through the TLS session. Runs on the caller's
// thread: the reading thread, the writing thread, or the dialling one during the set-up.
#include "share/conn_ws/wire.h"

#include <algorithm>

#include "lib/net/hostport.h"

namespace kivet::ws {

Wire::Wire(TcpLink link) : link_(std::move(link)), fd_(link_.socket->native_handle()) {
  boost::system::error_code ignored;
  link_.socket->non_blocking(true, ignored);
}

Wire::~Wire() {
  if (ssl_) SSL_free(ssl_);
  boost::system::error_code ignored;
  link_.socket->close(ignored);
}

kv::Error Wire::addresses() {
  boost::system::error_code lec, rec;
  auto l = link_.socket->local_endpoint(lec);
  auto r = link_.socket->remote_endpoint(rec);
  if (lec || rec) return kv::Error((lec ? lec : rec).message());
  local_ = kv::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
  remote_ = kv::JoinHostPort(r.address().to_string(), std::to_string(r.port()));
  return {};
}

void Wire::discardUnread() {
  uint8_t sink[16 * 1024];
  for (int i = 0; i < 256 && sockRecv(fd_, sink, sizeof(sink)) > 0; i++) {
  }
}

kv::Error Wire::wait(bool forWrite, Deadline d) {
  for (;;) {
    if (waker_.woken()) return kv::Error::Closed();
    long long ms = waker_.sliceMs();
    if (d != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - kv::Clock::now()).count();
      if (left <= 0) return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
      ms = std::min<long long>(left, ms < 0 ? 1 << 30 : ms);
    }
    // An error ends the wait too: the call that follows tells what is wrong.
    if (waker_.poll(fd_, forWrite, static_cast<int>(ms))) return waker_.woken() ? kv::Error::Closed() : kv::Error();
  }
}

// A socket call's result: bytes, 0 when the socket must be waited for, or the error.
kv::Result<size_t> Wire::plain(long r) {
  if (r > 0) return static_cast<size_t>(r);
  if (r == 0) return kv::Error("unexpected EOF", kv::ErrorKind::kEOF);
  const int e = socketError();
  if (wouldBlock(e)) return size_t{0};
  return kv::Error(errorText(e));
}

kv::Result<size_t> Wire::readSome(uint8_t* p, size_t n, Deadline d) {
  if (readErr_) return readErr_;
  for (;;) {
    if (waker_.woken()) return kv::Error::Closed();
    bool forWrite = false;
    auto got = ssl_ ? tlsRead(p, n, forWrite) : plain(sockRecv(fd_, p, n));
    if (!got || *got > 0) return got;
    if (auto err = wait(forWrite, d)) return err;
  }
}

kv::Error Wire::writeAll(const uint8_t* p, size_t n, Deadline d) {
  while (n > 0) {
    if (waker_.woken()) return kv::Error::Closed();
    bool forWrite = true;
    auto put = ssl_ ? tlsWrite(p, n, forWrite) : plain(sockSend(fd_, p, n));
    if (!put) return put.error();
    if (*put == 0) {
      if (auto err = wait(forWrite, d)) return err;
    }
    p += *put;
    n -= *put;
  }
  return {};
}

}  // namespace kivet::ws
