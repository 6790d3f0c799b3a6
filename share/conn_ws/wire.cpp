// The byte path's reads and writes, plain or through the TLS session. Runs on the caller's
// thread: the reading thread, the writing thread, or the dialling one during the set-up.
#include "share/conn_ws/wire.h"

#include <boost/asio/error.hpp>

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
  local_ = joinHostPort(l.address().to_string(), std::to_string(l.port()));
  remote_ = joinHostPort(r.address().to_string(), std::to_string(r.port()));
  return {};
}

void Wire::discardUnread() {
  uint8_t sink[16 * 1024];
  for (int i = 0; i < 256 && sockRecv(fd_, sink, sizeof(sink)) > 0; i++) {
  }
}

kv::Error Wire::wait(bool forWrite, Deadline d) {
  switch (waitReady(fd_, forWrite, waker_, d)) {
    case Ready::kYes: return {};
    case Ready::kTimeout: return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
    case Ready::kWoken: break;
  }
  return kv::Error::Closed();
}

kv::Result<size_t> Wire::readSome(uint8_t* p, size_t n, Deadline d) {
  if (readErr_) return readErr_;
  for (;;) {
    if (waker_.woken()) return kv::Error::Closed();
    bool forWrite = false;
    if (ssl_) {
      std::unique_lock lk(sslMu_);
      // Records the session holds already go out in the same call, so a large read is not cut
      // into one call per 16 KiB record.
      size_t total = 0;
      for (;;) {
        clearTlsErrors();
        size_t got = 0;
        const int r = SSL_read_ex(ssl_, p + total, n - total, &got);
        if (r == 1) {
          total += got;
          if (total < n && SSL_has_pending(ssl_)) continue;
          return total;
        }
        bool retry = false;
        auto err = tlsFailure(r, retry, forWrite);
        if (total > 0) {
          if (!retry) readErr_ = err;  // told by the next call, after the bytes before it
          return total;
        }
        if (!retry) return err;
        break;
      }
    } else {
      const long r = sockRecv(fd_, p, n);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return kv::Error("unexpected EOF", kv::ErrorKind::kEOF);
      const int e = socketError();
      if (!wouldBlock(e)) return kv::Error(errorText(e));
    }
    if (auto err = wait(forWrite, d)) return err;
  }
}

kv::Error Wire::writeAll(const uint8_t* p, size_t n, Deadline d) {
  if (ssl_) return tlsWriteAll(p, n, d);
  while (n > 0) {
    if (waker_.woken()) return kv::Error::Closed();
    const long r = sockSend(fd_, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    const int e = r < 0 ? socketError() : 0;
    if (r < 0 && !wouldBlock(e)) return kv::Error(errorText(e));
    if (auto err = wait(true, d)) return err;
  }
  return {};
}

// With partial writes each call makes one record. All but the last of a message go out with
// MSG_MORE, so the kernel packs them as one large send would, without a copy into a buffer of ours.
kv::Error Wire::tlsWriteAll(const uint8_t* p, size_t n, Deadline d) {
  constexpr size_t kMaxRecord = 16 * 1024;
  while (n > 0) {
    if (waker_.woken()) return kv::Error::Closed();
    bool retry = false, forWrite = true;
    {
      std::lock_guard lk(sslMu_);
      clearTlsErrors();
      more_ = n > kMaxRecord;
      size_t w = 0;
      const int r = SSL_write_ex(ssl_, p, n, &w);
      more_ = false;
      if (r == 1) {
        p += w;
        n -= w;
        continue;
      }
      auto err = tlsFailure(r, retry, forWrite);
      if (!retry) return err;
    }
    if (auto err = wait(forWrite, d)) return err;
  }
  return {};
}

}  // namespace kivet::ws
