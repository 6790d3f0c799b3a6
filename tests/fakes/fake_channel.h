// In-memory SSH channels for the tunnel tests: a pair of flow-controlled byte queues with the
// channel's end-of-stream and close rules, a channel-open request to accept or refuse, a
// capturing log output and a loopback TCP server.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssh/ssh.h"
#include "share/logger/logger.h"
#include "tests/fakes/log_capture.h"

namespace kivet::testing {

// One direction of a channel: at most cap bytes in flight, like an SSH window.
class ByteQueue {
 public:
  explicit ByteQueue(size_t cap) : buf_(cap) {}

  kv::Result<size_t> write(const uint8_t* p, size_t n) {
    size_t done = 0;
    std::unique_lock lk(mu_);
    while (done < n) {
      cv_.wait(lk, [&] { return eof_ || closed_ || size_ < buf_.size(); });
      if (eof_ || closed_) return kv::Error::Closed();
      size_t k = std::min(n - done, buf_.size() - size_);
      for (size_t i = 0; i < k;) {  // at most two runs around the ring
        size_t tail = (head_ + size_) % buf_.size();
        size_t run = std::min(k - i, buf_.size() - tail);
        std::memcpy(&buf_[tail], p + done + i, run);
        size_ += run;
        i += run;
      }
      done += k;
      cv_.notify_all();
    }
    return n;
  }

  kv::Result<size_t> read(uint8_t* p, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || size_ > 0 || eof_; });
    if (closed_) return kv::Error::Closed();
    if (size_ == 0) return kv::Error::Eof();
    size_t k = std::min({n, size_, buf_.size() - head_});
    std::memcpy(p, &buf_[head_], k);
    head_ = (head_ + k) % buf_.size();
    size_ -= k;
    cv_.notify_all();
    return k;
  }

  // No more writes; the reader drains what is there, then sees EOF.
  void eof() {
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  // Both ends fail from now on.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool eofSeen() {
    std::lock_guard lk(mu_);
    return eof_ || closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> buf_;  // guarded by mu_, like the fields below
  size_t head_ = 0, size_ = 0;
  bool eof_ = false, closed_ = false;
};

// One end of a channel. close() works like SSH's CLOSE: this end stops at once, the other
// reads what was sent and then EOF.
class FakeChannel : public kv::ssh::Channel {
 public:
  FakeChannel(std::shared_ptr<ByteQueue> in, std::shared_ptr<ByteQueue> out) : in_(std::move(in)), out_(std::move(out)) {}

  kv::Result<size_t> read(uint8_t* buf, size_t len) override { return in_->read(buf, len); }
  kv::Result<size_t> write(const uint8_t* buf, size_t len) override { return out_->write(buf, len); }
  kv::Error close() override {
    closed_.store(true);
    out_->eof();
    in_->close();
    return {};
  }
  kv::Result<size_t> readExtended(uint8_t*, size_t) override { return kv::Error::Eof(); }
  kv::Result<size_t> writeExtended(const uint8_t*, size_t) override { return kv::Error("not supported"); }
  kv::Error closeWrite() override {
    out_->eof();
    return {};
  }
  kv::Result<bool> sendRequest(const std::string&, bool, const kv::ssh::Bytes&) override { return false; }
  kv::Chan<std::shared_ptr<kv::ssh::ChannelRequest>>& takeRequests() override { return requests_; }
  int exitStatus() const override { return -1; }

  bool closed() const { return closed_.load(); }
  // True once this end can read no more (the other end closed or sent EOF).
  bool inputEnded() const { return in_->eofSeen(); }

 private:
  std::shared_ptr<ByteQueue> in_, out_;
  std::atomic<bool> closed_{false};
  kv::Chan<std::shared_ptr<kv::ssh::ChannelRequest>> requests_{8};
};

struct ChannelPair {
  std::shared_ptr<FakeChannel> agent;  // what the agent serves
  std::shared_ptr<FakeChannel> server;  // what the test drives
};

inline ChannelPair MakeChannelPair(size_t window = 256 * 1024) {
  auto toAgent = std::make_shared<ByteQueue>(window), toServer = std::make_shared<ByteQueue>(window);
  return {std::make_shared<FakeChannel>(toAgent, toServer), std::make_shared<FakeChannel>(toServer, toAgent)};
}

// A channel-open request from the server; records the agent's answer.
class FakeNewChannel : public kv::ssh::NewChannel {
 public:
  explicit FakeNewChannel(std::string extra, size_t window = 256 * 1024)
      : type_("kivet"), extra_(extra.begin(), extra.end()), pair_(MakeChannelPair(window)) {}

  const std::string& channelType() const override { return type_; }
  const kv::ssh::Bytes& extraData() const override { return extra_; }
  kv::Result<std::shared_ptr<kv::ssh::Channel>> accept() override {
    answer(Answer{true, {}, {}});
    return std::shared_ptr<kv::ssh::Channel>(pair_.agent);
  }
  kv::Error reject(kv::ssh::RejectReason reason, const std::string& message) override {
    answer(Answer{false, reason, message});
    return {};
  }

  struct Answer {
    bool accepted = false;
    kv::ssh::RejectReason reason{};
    std::string message;
  };
  // Waits up to a few seconds for accept or reject.
  std::optional<Answer> wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return answer_.has_value(); });
    return answer_;
  }
  FakeChannel& server() { return *pair_.server; }
  FakeChannel& agent() { return *pair_.agent; }

 private:
  void answer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
    cv_.notify_all();
  }
  std::string type_;
  kv::ssh::Bytes extra_;
  ChannelPair pair_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Answer> answer_;  // guarded by mu_
};


// A loopback TCP server running serve on every connection, each on its own thread.
class TCPServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  explicit TCPServer(std::function<void(Socket&)> serve) : serve_(std::move(serve)) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepter_ = std::jthread([this] {
      for (;;) {
        auto sock = std::make_shared<Socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec || stopping_.load()) return;
        std::lock_guard lk(mu_);
        conns_.emplace_back([this, sock] {
          serve_(*sock);
          boost::system::error_code ignored;
          sock->shutdown(Socket::shutdown_both, ignored);
        });
      }
    });
  }
  ~TCPServer() {
    stopping_.store(true);
    // Wake the accepter with one last connection.
    boost::asio::io_context io;
    Socket poke(io);
    boost::system::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    accepter_.join();
    std::lock_guard lk(mu_);
    conns_.clear();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Echoes everything until the client ends.
  static void Echo(Socket& s) {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      boost::asio::write(s, boost::asio::buffer(buf.data(), n), ec);
      if (ec) return;
    }
  }

 private:
  std::function<void(Socket&)> serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<std::jthread> conns_;  // guarded by mu_
  std::jthread accepter_;
};

}  // namespace kivet::testing
