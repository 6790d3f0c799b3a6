// A kv::Stream over a loopback TCP socket, for tests and benchmarks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/base/stream.h"

namespace kv::testing {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override;
  Result<size_t> read(uint8_t* buf, size_t len) override;
  Result<size_t> write(const uint8_t* buf, size_t len) override;
  // Shuts the socket down so that blocked reads and writes return; the descriptor is
  // released by the destructor.
  Error close() override;
  int fd() const { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<TcpStream>> DialTcp(const std::string& host, uint16_t port);

// A listening socket on 127.0.0.1 with a kernel-chosen port.
class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>> Listen();
  ~TcpListener();
  uint16_t port() const { return port_; }
  Result<std::shared_ptr<TcpStream>> accept();
  void close();

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// A port that was free a moment ago.
uint16_t FreePort();

}  // namespace kv::testing
