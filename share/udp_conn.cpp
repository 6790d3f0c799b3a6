/*
 * Connects a UDP socket to one peer for a single reading thread and writers on other threads. Read
 * runs a readiness wait on the private io_context within its time limit, then receives without
 * blocking; Write sends directly under writeMu. Interrupt stops the io_context for good, so
 * present and later reads return Closed, while Close releases the socket and fails later writes.
 */
#include "share/udp_conn.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>

#include "lib/base/format.h"
#include "lib/net/hostport.h"
#include "share/tcp_stream.h"

namespace kivet {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

struct UDPConn::Impl {
  asio::io_context io;
  // Keeps run_one_for waiting for the socket rather than returning when idle.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  udp::socket sock{io};
  std::atomic<bool> interrupted{false};
  // Reading-thread state.
  bool waiting = false, ready = false;
  error_code waitErr;
  // Guards closed and the socket's release against concurrent writes.
  std::mutex writeMu;
  bool closed = false;
};

UDPConn::UDPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() = default;

kv::Error ConnectUDP(udp::socket& sock, const std::string& address) {
  auto hp = kv::SplitHostPort(address);
  if (!hp.ok()) return kv::Errorf("dial udp: %s", hp.error().text());
  udp::resolver resolver(sock.get_executor());
  error_code ec;
  auto results = resolver.resolve(hp->first.empty() ? "localhost" : hp->first, hp->second, ec);
  if (ec) return kv::Errorf("dial udp: lookup %s: %s", hp->first, LowerFirst(ec.message()));
  for (const auto& r : results) {
    // Each address gets a fresh socket, since its family may differ from the last. After the loop
    // ec holds the result of the last attempt.
    sock.close(ec);
    sock.open(r.endpoint().protocol(), ec);
    if (!ec) sock.connect(r.endpoint(), ec);
    if (!ec) break;
  }
  if (ec) return kv::Errorf("dial udp %s: %s", address, LowerFirst(ec.message()));
  // Writes from other threads then never change the socket's mode under the reader.
  sock.non_blocking(true, ec);
  if (ec) return kv::Errorf("dial udp %s: %s", address, LowerFirst(ec.message()));
  return {};
}

kv::Result<std::unique_ptr<UDPConn>> UDPConn::Dial(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  if (auto err = ConnectUDP(impl->sock, address)) return err;
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(impl)));
}

kv::Result<size_t> UDPConn::Read(uint8_t* buf, size_t len, kv::Duration timeout) {
  Impl& s = *impl_;
  if (s.interrupted.load()) return kv::Error::Closed();
  // A Read that timed out leaves its wait armed; the next one takes it over instead of adding a
  // second handler.
  if (!s.waiting) {
    s.waiting = true;
    s.ready = false;
    s.sock.async_wait(udp::socket::wait_read, [&s](const error_code& ec) {
      s.ready = true;
      s.waitErr = ec;
    });
  }
  s.io.run_one_for(timeout);
  // Interrupt makes run_one_for return early with ready unset, which would otherwise pass for a
  // timeout.
  if (s.interrupted.load()) return kv::Error::Closed();
  if (!s.ready) return kv::Error("i/o timeout", kv::ErrorKind::kTimeout);
  s.waiting = false;
  if (s.waitErr) return kv::Errorf("read udp: %s", LowerFirst(s.waitErr.message()));
  error_code ec;
  size_t n = s.sock.receive(asio::buffer(buf, len), 0, ec);
  // Readiness can prove empty, as when the system drops a datagram with a bad checksum, so this
  // may come before the limit has passed.
  if (ec == asio::error::would_block) return kv::Error("i/o timeout", kv::ErrorKind::kTimeout);
  // The datagram was larger than buf: len bytes were filled and the rest is lost.
  if (ec == asio::error::message_size) return len;
  if (ec) return kv::Errorf("read udp: %s", LowerFirst(ec.message()));
  return n;
}

kv::Error UDPConn::Write(const uint8_t* buf, size_t len) {
  Impl& s = *impl_;
  std::lock_guard lk(s.writeMu);
  if (s.closed) return kv::Error::Closed();
  for (;;) {
    error_code ec;
    s.sock.send(asio::buffer(buf, len), 0, ec);
    if (ec == asio::error::would_block) {
      // Waits with writeMu held, so other writers and Close wait as well.
      s.sock.wait(udp::socket::wait_write, ec);
      if (!ec) continue;
    }
    if (ec) return kv::Errorf("write udp: %s", LowerFirst(ec.message()));
    return {};
  }
}

void UDPConn::Interrupt() {
  impl_->interrupted.store(true);
  impl_->io.stop();
}

void UDPConn::Close() {
  std::lock_guard lk(impl_->writeMu);
  if (impl_->closed) return;
  impl_->closed = true;
  error_code ec;
  impl_->sock.close(ec);
}

}  // namespace kivet
