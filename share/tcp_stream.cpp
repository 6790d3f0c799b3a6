#include "share/tcp_stream.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#endif

#include "lib/base/format.h"
#include "lib/net/hostport.h"

namespace kivet {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  return kv::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

std::string lookupError(const error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  return LowerFirst(ec.message());
}

}  // namespace

struct TCPStream::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  std::atomic<bool> closed{false};
};

TCPStream::TCPStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TCPStream::~TCPStream() = default;

kv::Result<std::shared_ptr<TCPStream>> TCPStream::Dial(const std::string& address, kv::Duration timeout,
                                                       const kv::ContextPtr& ctx) {
  auto hp = kv::SplitHostPort(address);
  if (!hp.ok()) return kv::Errorf("dial tcp: %s", hp.error().text());
  // An empty host is this machine.
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  if (timeout < kv::Duration::zero()) return kv::Error(kv::Sprintf("dial tcp %s: i/o timeout", address), kv::ErrorKind::kTimeout);

  auto impl = std::make_unique<Impl>();
  tcp::resolver resolver(impl->io);
  error_code result;
  bool lookupFailed = false, ended = false;
  auto stop = [&] {
    resolver.cancel();
    error_code ignored;
    impl->sock.close(ignored);
  };
  resolver.async_resolve(host, hp->second, [&](const error_code& ec, tcp::resolver::results_type results) {
    if (ec) {
      result = ec;
      lookupFailed = true;
      return;
    }
    asio::async_connect(impl->sock, results, [&](const error_code& cec, const tcp::endpoint&) { result = cec; });
  });
  // The time limit is a context deadline rather than an Asio timer: on Windows the first timer
  // of an io_context starts a thread of its own, which would stay for the life of the stream.
  kv::ContextPtr limit = ctx;
  if (timeout > kv::Duration::zero()) limit = kv::Context::WithTimeout(ctx ? ctx : kv::Context::Background(), timeout);
  {
    kv::ScopedCallback onEnd(limit, [&] {
      asio::post(impl->io, [&] {
        ended = true;
        stop();
      });
    });
    impl->io.run();
  }
  bool timedOut = ended && limit->err().is(kv::ErrorKind::kDeadline) && !(ctx && ctx->done());
  bool canceled = ended && !timedOut;
  if (timedOut) return kv::Error(kv::Sprintf("dial tcp %s: i/o timeout", address), kv::ErrorKind::kTimeout);
  if (canceled) return kv::Error(kv::Sprintf("dial tcp %s: operation was canceled", address), kv::ErrorKind::kCanceled);
  if (lookupFailed) return kv::Errorf("dial tcp: lookup %s: %s", host, lookupError(result));
  if (result) return kv::Errorf("dial tcp %s: connect: %s", address, LowerFirst(result.message()));

  error_code ec;
  // Back to plain blocking calls: one system call per read or write.
  impl->sock.native_non_blocking(false, ec);
  impl->sock.set_option(tcp::no_delay(true), ec);
  return std::shared_ptr<TCPStream>(new TCPStream(std::move(impl)));
}

std::shared_ptr<tcp::resolver> DialAsync(tcp::socket& sock, const std::string& address,
                                         std::function<void(kv::Error)> done) {
  auto hp = kv::SplitHostPort(address);
  if (!hp.ok()) {
    asio::post(sock.get_executor(), [done, e = kv::Errorf("dial tcp: %s", hp.error().text())] { done(e); });
    return nullptr;
  }
  auto connected = [&sock, address, done](const error_code& ec) {
    if (ec) return done(kv::Errorf("dial tcp %s: connect: %s", address, LowerFirst(ec.message())));
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.non_blocking(true, ignored);
    done({});
  };
  error_code ec;
  const std::string host = hp->first.empty() ? "localhost" : hp->first;
  const auto ip = asio::ip::make_address(host, ec);
  uint16_t port = 0;
  try {
    const unsigned long p = std::stoul(hp->second);
    if (p <= 0xffff) port = static_cast<uint16_t>(p);
    else ec = asio::error::invalid_argument;
  } catch (...) {
    ec = asio::error::invalid_argument;  // a service name: the resolver knows it
  }
  if (!ec) {
    sock.async_connect(tcp::endpoint(ip, port), connected);
    return nullptr;
  }
  auto resolver = std::make_shared<tcp::resolver>(sock.get_executor());
  resolver->async_resolve(host, hp->second,
                          [&sock, host, done, connected, resolver](const error_code& rec, tcp::resolver::results_type r) {
                            if (rec) return done(kv::Errorf("dial tcp: lookup %s: %s", host, lookupError(rec)));
                            asio::async_connect(sock, r, [connected](const error_code& cec, const tcp::endpoint&) { connected(cec); });
                          });
  return resolver;
}

kv::Result<size_t> TCPStream::read(uint8_t* buf, size_t len) {
  error_code ec;
  size_t n = impl_->sock.read_some(asio::buffer(buf, len), ec);
  // A close from another thread shows as its own error, but bytes already moved still count.
  if (!ec) return n;
  if (impl_->closed.load()) return kv::Error::Closed();
  if (ec == asio::error::eof) return kv::Error::Eof();
  if (ec) return kv::Errorf("read tcp %s->%s: %s", localAddr(), remoteAddr(), LowerFirst(ec.message()));
  return n;
}

kv::Result<size_t> TCPStream::write(const uint8_t* buf, size_t len) {
  error_code ec;
  size_t n = asio::write(impl_->sock, asio::buffer(buf, len), ec);
  if (!ec) return n;
  if (impl_->closed.load()) return kv::Error::Closed();
  if (ec) return kv::Errorf("write tcp %s->%s: %s", localAddr(), remoteAddr(), LowerFirst(ec.message()));
  return n;
}

size_t TCPStream::tryWrite(const uint8_t* buf, size_t len) {
#ifdef _WIN32
  // Winsock has no per-call non-blocking send; the blocking write does it all.
  (void)buf;
  (void)len;
  return 0;
#else
  const ssize_t n = ::send(impl_->sock.native_handle(), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
#endif
}

kv::Error TCPStream::close() {
  if (impl_->closed.exchange(true)) return {};
  error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_both, ec);
#ifdef _WIN32
  // Winsock does not end a blocking call that another thread has under way when the socket is
  // shut down, as a send to a peer that stopped reading; cancelling its I/O does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(impl_->sock.native_handle())), nullptr);
#endif
  return {};
}

std::string TCPStream::localAddr() const {
  error_code ec;
  auto ep = impl_->sock.local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

std::string TCPStream::remoteAddr() const {
  error_code ec;
  auto ep = impl_->sock.remote_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

}  // namespace kivet
