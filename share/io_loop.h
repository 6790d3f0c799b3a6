// The event loop of the tunnel data path: one thread serves every target socket of a
// connection, so a stream costs a socket and a few hundred bytes, not threads of its own.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

namespace kivet {

class IoLoop {
 public:
  // Starts the loop's thread.
  IoLoop();
  // Stops the loop (handlers not yet run are dropped) and joins its thread.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  // A read buffer for handlers on the loop's thread, shared by all of them: a stream holds
  // no buffer while its target is quiet.
  uint8_t* scratch() { return scratch_.get(); }
  static constexpr size_t kScratch = 128 * 1024;

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<uint8_t[]> scratch_;
  std::jthread thread_;
};

// Non-blocking I/O on a connected socket in non-blocking mode: the bytes moved, 0 when the
// call would block, nullopt when the connection ended (recv) or broke.
std::optional<size_t> SendSome(boost::asio::ip::tcp::socket& s, const uint8_t* buf, size_t len);
std::optional<size_t> RecvSome(boost::asio::ip::tcp::socket& s, uint8_t* buf, size_t len);

}  // namespace kivet
