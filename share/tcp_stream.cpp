#include "share/tcp_stream.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#endif

#include "lib/base/format.h"
#include "lib/net/hostport.h"
#include "lib/net/ip.h"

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

// The steps of a dial on sock's io_context: the name lookup unless host is an address, then each
// address in turn until one connects. done gets nothing or the error in the caller's wording.
class Connect : public std::enable_shared_from_this<Connect> {
 public:
  Connect(tcp::socket& sock, std::string address, const TcpDialOptions& o, std::function<void(kv::Error)> done)
      : sock_(sock), address_(std::move(address)), o_(o), done_(std::move(done)) {}

  void start() {
    auto hp = kv::SplitHostPort(address_);
    if (!hp.ok()) return post([e = kv::Errorf("dial %s: %s", o_.network, hp.error().text())](Connect& c) { c.finish(e); });
    host_ = hp->first.empty() ? "localhost" : hp->first;
    uint16_t port = 0;
    const auto [end, perr] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
    const bool numeric = perr == std::errc() && end == hp->second.data() + hp->second.size();
    std::vector<asio::ip::address> found;
    if (auto ip = kv::ParseIP(host_)) found.push_back(*ip);
    else if (o_.resolve) found = o_.resolve(host_);
    if (numeric && !found.empty()) {
      for (const auto& a : found) endpoints_.emplace_back(a, port);
      return post([](Connect& c) { c.next(); });
    }
    // A service name as port: the resolver knows it.
    resolver_ = std::make_shared<tcp::resolver>(sock_.get_executor());
    resolver_->async_resolve(host_, hp->second, [self = shared_from_this()](const error_code& ec,
                                                                            tcp::resolver::results_type found) {
      self->resolver_.reset();
      if (ec || self->stopped_) return self->fail(ec ? ec : asio::error::operation_aborted, true);
      for (const auto& entry : found) self->endpoints_.push_back(entry.endpoint());
      self->next();
    });
  }

  // Any thread; the lookup or connect under way ends on the io_context.
  void stop() {
    stopped_ = true;
    post([](Connect& c) {
      if (c.finished_) return;
      if (c.resolver_) c.resolver_->cancel();
      error_code ignored;
      c.sock_.close(ignored);
    });
  }

 private:
  template <class F>
  void post(F f) {
    asio::post(sock_.get_executor(), [self = shared_from_this(), f = std::move(f)] { f(*self); });
  }

  bool fits(const asio::ip::address& a) const {
    if (o_.local) return o_.local->is_v4() == a.is_v4();
    return o_.network == "tcp" || (o_.network == "tcp4") == a.is_v4();
  }

  void next() {
    while (at_ < endpoints_.size() && !stopped_) {
      const auto ep = endpoints_[at_++];
      if (!fits(ep.address())) {
        last_ = asio::error::address_family_not_supported;
        continue;
      }
      tried_ = true;
      error_code ignored;
      sock_.close(ignored);
      if (sock_.open(ep.protocol(), last_)) continue;
      if (o_.local && sock_.bind(tcp::endpoint(*o_.local, 0), last_)) continue;
      sock_.async_connect(ep, [self = shared_from_this()](const error_code& ec) {
        if (!ec && !self->stopped_) {
          error_code ignored;
          // Small messages go back to back (the SSH handshake's NEWKEYS then the service
          // request); with Nagle each second one waits for the peer's delayed ACK.
          self->sock_.set_option(tcp::no_delay(true), ignored);
          return self->finish({});
        }
        self->last_ = ec ? ec : asio::error::operation_aborted;
        self->next();
      });
      return;
    }
    error_code ignored;
    sock_.close(ignored);
    fail(stopped_ ? asio::error::operation_aborted : last_, false);
  }

  void fail(const error_code& ec, bool lookup) {
    if (o_.plainTexts) return finish(kv::Errorf("dial tcp %s: %s", address_, ec.message()));
    if (lookup) return finish(kv::Errorf("dial %s: lookup %s: %s", o_.network, host_, lookupError(ec)));
    if (!tried_) return finish(kv::Errorf("dial %s %s: no suitable address found", o_.network, address_));
    finish(kv::Errorf("dial %s %s: connect: %s", o_.network, address_, LowerFirst(ec.message())));
  }

  void finish(kv::Error err) {
    finished_ = true;
    done_(std::move(err));
  }

  tcp::socket& sock_;
  const std::string address_;
  TcpDialOptions o_;
  std::function<void(kv::Error)> done_;
  std::string host_;
  std::shared_ptr<tcp::resolver> resolver_;
  std::vector<tcp::endpoint> endpoints_;
  size_t at_ = 0;
  bool tried_ = false, finished_ = false;
  std::atomic<bool> stopped_{false};
  error_code last_ = asio::error::host_not_found;
};

}  // namespace

std::function<void()> DialTcpAsync(tcp::socket& sock, const std::string& address, const TcpDialOptions& o,
                                   std::function<void(kv::Error)> done) {
  auto c = std::make_shared<Connect>(sock, address, o, std::move(done));
  c->start();
  // Weak: the handler under way keeps the dial alive, and done may hold the stop's owner.
  return [weak = std::weak_ptr<Connect>(c)] {
    if (auto alive = weak.lock()) alive->stop();
  };
}

kv::Error DialTcp(tcp::socket& sock, const std::string& address, const TcpDialOptions& o) {
  auto timedOut = [&] { return kv::Error(kv::Sprintf("dial tcp %s: i/o timeout", address), kv::ErrorKind::kTimeout); };
  if (o.timeout < kv::Duration::zero()) return timedOut();
  auto& io = static_cast<asio::io_context&>(sock.get_executor().context());
  kv::Error result;
  bool finished = false, ended = false;
  auto stop = DialTcpAsync(sock, address, o, [&](kv::Error err) {
    finished = true;
    result = std::move(err);
  });
  // The time limit is a context deadline rather than an Asio timer: on Windows the first timer
  // of an io_context starts a thread of its own, which would stay for the life of the stream.
  kv::ContextPtr limit = o.ctx;
  if (o.timeout > kv::Duration::zero()) limit = kv::Context::WithTimeout(o.ctx ? o.ctx : kv::Context::Background(), o.timeout);
  {
    kv::ScopedCallback onEnd(limit, [&] {
      asio::post(io, [&] {
        if (finished) return;
        ended = true;
        stop();
      });
    });
    io.run();
  }
  // An end posted as the dial finished must not outlive this frame; it finds the dial finished.
  io.restart();
  (void)io.poll();
  io.restart();
  if (!ended) return result;
  if (limit->err().is(kv::ErrorKind::kDeadline) && !(o.ctx && o.ctx->done())) return timedOut();
  return kv::Error(kv::Sprintf("dial tcp %s: operation was canceled", address), kv::ErrorKind::kCanceled);
}

struct TCPStream::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  std::atomic<bool> closed{false};
};

TCPStream::TCPStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TCPStream::~TCPStream() = default;

kv::Result<std::shared_ptr<TCPStream>> TCPStream::Dial(const std::string& address, kv::Duration timeout,
                                                       const kv::ContextPtr& ctx) {
  auto impl = std::make_unique<Impl>();
  if (auto err = DialTcp(impl->sock, address, {.timeout = timeout, .ctx = ctx})) return err;
  error_code ec;
  // Back to plain blocking calls: one system call per read or write.
  impl->sock.native_non_blocking(false, ec);
  return std::shared_ptr<TCPStream>(new TCPStream(std::move(impl)));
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
