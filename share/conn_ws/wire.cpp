// The byte path's reads and writes, plain or through the TLS session. Runs on the caller's
// thread: the reading thread, the writing thread, or the dialling one during the set-up.
#include "share/conn_ws/wire.h"

#include <boost/asio/error.hpp>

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
  switch (waitReady(fd_, forWrite, waker_, d)) {
    case Ready::kYes: return {};
    case Ready::kTimeout: return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
    case Ready::kWoken: break;
  }
  return kv::Error::Closed();
}

kv::Result<size_t> Wire::readSome(uint8_t* p, size_t n, Deadline d) {
  for (;;) {
    if (waker_.woken()) return kv::Error::Closed();
    bool forWrite = false;
    if (ssl_) {
      std::unique_lock lk(sslMu_);
      clearTlsErrors();
      size_t got = 0;
      const int r = SSL_read_ex(ssl_, p, n, &got);
      if (r == 1) return got;
      bool retry = false;
      auto err = tlsFailure(r, retry, forWrite);
      if (!retry) return err;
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

kv::Error Wire::flushOut() {
  while (outAt_ < out_.size()) {
    const long r = sockSend(fd_, out_.data() + outAt_, out_.size() - outAt_);
    if (r < 0) {
      const int e = socketError();
      return wouldBlock(e) ? kv::Error() : kv::Error(errorText(e));
    }
    outAt_ += static_cast<size_t>(r);
  }
  out_.clear();
  outAt_ = 0;
  return {};
}

// One send for up to 64 KiB of records rather than one per 16 KiB record.
kv::Error Wire::tlsWriteAll(const uint8_t* p, size_t n, Deadline d) {
  constexpr size_t kGather = 64 * 1024;
  for (;;) {
    if (waker_.woken()) return kv::Error::Closed();
    bool forWrite = true, blocked = false;
    {
      std::unique_lock lk(sslMu_);
      if (auto err = flushOut()) return err;
      gather_ = outAt_ == 0 && out_.empty();
      while (gather_ && n > 0 && out_.size() < kGather) {
        clearTlsErrors();
        size_t w = 0;
        const int r = SSL_write_ex(ssl_, p, n, &w);
        if (r != 1) {
          gather_ = false;
          auto err = tlsFailure(r, blocked, forWrite);
          if (!blocked) return err;
        }
        p += w;
        n -= w;
      }
      gather_ = false;
      if (auto err = flushOut()) return err;
      if (outAt_ < out_.size()) {
        blocked = true;
        forWrite = true;
      } else if (n == 0) {
        return {};
      }
    }
    if (blocked) {
      if (auto err = wait(forWrite, d)) return err;
    }
  }
}

}  // namespace kivet::ws
