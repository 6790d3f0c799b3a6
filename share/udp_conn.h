// A UDP socket connected to one tunnel target, with read time limits.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"

namespace kivet {

// Read and Interrupt/Close belong to one reading thread, except that Interrupt and Write may be
// called from any thread.
class UDPConn {
 public:
  // Resolves "host:port" and connects a new socket (with a new local port) to it.
  static kv::Result<std::unique_ptr<UDPConn>> Dial(const std::string& address);
  ~UDPConn();

  // One datagram into buf; its size, or len when it did not fit. kTimeout after timeout,
  // kClosed once interrupted or closed.
  kv::Result<size_t> Read(uint8_t* buf, size_t len, kv::Duration timeout);
  // Sends buf as one datagram.
  kv::Error Write(const uint8_t* buf, size_t len);
  // Makes the pending and every later Read fail with kClosed.
  void Interrupt();
  void Close();

  struct Impl;

 private:
  explicit UDPConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Resolves "host:port" and connects sock, left in non-blocking mode, to it; errors as Dial's.
kv::Error ConnectUDP(boost::asio::ip::udp::socket& sock, const std::string& address);

}  // namespace kivet
