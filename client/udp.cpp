#include "client/udp.h"

#include <boost/asio/post.hpp>
#include <thread>

#include "share/tcp_stream.h"
#include "share/udp_conn.h"

namespace kivet {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Bytes of datagrams from the target waiting for the channel. Beyond this the peers' sockets
// are not read until the sender caught up, so their own buffers hold what comes meanwhile.
constexpr size_t kSendQueueBytes = 1 << 20;
}  // namespace

UDPHandler::UDPHandler(Logger logger, std::string addr, UDPOptions opts, const kv::ContextPtr& parent, IoLoop* loop)
    : logger_(std::move(logger)),
      addr_(std::move(addr)),
      opts_(opts),
      ctx_(kv::Context::WithCancel(parent ? parent : kv::Context::Background())),
      ownLoop_(loop ? nullptr : std::make_unique<IoLoop>()),
      loop_(loop ? loop : ownLoop_.get()),
      sweepTimer_(loop_->io()) {}

UDPHandler::~UDPHandler() {
  ctx_->cancel();
  stopPeers();
}

kv::Error UDPHandler::Handle(std::shared_ptr<kv::Stream> channel) {
  channel_ = NewUDPChannel(channel);
  {
    std::lock_guard lk(mu_);
    armSweep();
  }
  std::jthread sender([this] { sendLoop(); });
  kv::ScopedCallback stop(ctx_, [this] {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  });
  kv::Error result;
  for (;;) {
    auto m = channel_->Decode();
    if (!m.ok()) {
      // Our own close at the connection's end counts as the end of the stream.
      if (!m.error().is(kv::ErrorKind::kEOF) && !m.error().is(kv::ErrorKind::kClosed)) result = m.error();
      break;
    }
    auto peer = peerConn(m->Addr);
    if (!peer.ok()) {
      result = peer.error();
      break;
    }
    std::lock_guard lk(mu_);
    if (!(*peer)->sock.is_open()) continue;  // the sweep took it just now
    error_code ec;
    (*peer)->sock.send(asio::buffer(m->Data), 0, ec);
    if (ec == asio::error::would_block) {
      logger_.Debugf("Dropping datagram for %v: the target's socket is full", (*peer)->key);
    } else if (ec) {
      result = kv::Errorf("write udp: %s", LowerFirst(ec.message()));
      break;
    }
  }
  (void)channel->close();  // ends a sender waiting for window
  ctx_->cancel();
  stopPeers();
  return result;
}

kv::Result<std::shared_ptr<UDPHandler::Peer>> UDPHandler::peerConn(const UDPAddr& addr) {
  std::string key = addr.String();
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(key);
    if (it != conns_.end()) {
      it->second->lastActive = kv::Clock::now();
      return it->second;
    }
  }
  // Only this thread adds sockets, so none can appear for key while it dials without the lock.
  auto p = std::make_shared<Peer>(loop_->io(), key, addr);
  if (auto err = ConnectUDP(p->sock, addr_)) return err;
  std::lock_guard lk(mu_);
  p->lastActive = kv::Clock::now();
  conns_[key] = p;
  armRead(p);
  return p;
}

void UDPHandler::armRead(const std::shared_ptr<Peer>& p) {
  pending_++;
  p->sock.async_wait(asio::ip::udp::socket::wait_read, [this, p](const error_code& ec) { readable(p, ec); });
}

void UDPHandler::readable(const std::shared_ptr<Peer>& p, const error_code& ec) {
  std::lock_guard lk(mu_);
  pending_--;
  cv_.notify_all();
  if (ec || stopping_ || !p->sock.is_open()) return;
  if (queuedBytes_ >= kSendQueueBytes) {
    paused_.push_back(p);
    return;
  }
  // One byte more than the buffer of record tells a datagram that did not fit.
  error_code rec;
  const size_t n = p->sock.receive(asio::buffer(loop_->scratch(), kUDPBuffer + 1), 0, rec);
  if (rec == asio::error::would_block) return armRead(p);
  if (rec && rec != asio::error::message_size) {
    logger_.Errorf("Error in receive: read udp: %v", LowerFirst(rec.message()));
    return closePeerLocked(p);
  }
  p->lastActive = kv::Clock::now();
  if (rec || n > kUDPBuffer) {
    logger_.Debugf("Dropping datagram for client %v: larger than %d bytes", p->key, kUDPBuffer);
  } else {
    queuedBytes_ += n;
    toSend_.push_back(UDPMessage{p->addr, std::vector<uint8_t>(loop_->scratch(), loop_->scratch() + n)});
    cv_.notify_all();
  }
  armRead(p);
}

void UDPHandler::armSweep() {
  pending_++;
  sweepTimer_.expires_after(opts_.pollInterval);
  sweepTimer_.async_wait([this](const error_code& ec) { sweep(ec); });
}

void UDPHandler::sweep(const error_code& ec) {
  std::lock_guard lk(mu_);
  pending_--;
  cv_.notify_all();
  if (ec || stopping_) return;
  const auto now = kv::Clock::now();
  for (auto it = conns_.begin(); it != conns_.end();) {
    auto p = (it++)->second;
    if (now - p->lastActive >= opts_.idleTimeout) closePeerLocked(p);
  }
  armSweep();
}

void UDPHandler::closePeerLocked(std::shared_ptr<Peer> p) {  // by value: it may be the map's own
  auto it = conns_.find(p->key);
  if (it == conns_.end() || it->second != p) return;
  logger_.Debugf("Closing connection for client: %v", p->key);
  conns_.erase(it);
  error_code ignored;
  p->sock.close(ignored);
}

void UDPHandler::sendLoop() {
  for (;;) {
    UDPMessage m;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !toSend_.empty() || stopping_; });
      if (stopping_) return;
      m = std::move(toSend_.front());
      toSend_.pop_front();
      queuedBytes_ -= m.Data.size();
      if (!paused_.empty() && queuedBytes_ < kSendQueueBytes / 2) {
        pending_++;
        asio::post(loop_->io(), [this] {
          std::lock_guard lk(mu_);
          pending_--;
          cv_.notify_all();
          if (stopping_) return;
          for (auto& p : paused_)
            if (p->sock.is_open()) armRead(p);
          paused_.clear();
        });
      }
    }
    if (auto err = channel_->Encode(m)) {
      if (!ctx_->done()) logger_.Errorf("Error in receive: %v", err);
      return;
    }
  }
}

void UDPHandler::stopPeers() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Closed on the loop, where the sockets' waits run; their handlers then see stopping_.
  pending_++;
  asio::post(loop_->io(), [this] {
    std::lock_guard lk(mu_);
    while (!conns_.empty()) closePeerLocked(conns_.begin()->second);
    sweepTimer_.cancel();
    pending_--;
    cv_.notify_all();
  });
  cv_.wait(lk, [&] { return pending_ == 0; });
  toSend_.clear();
  paused_.clear();
  queuedBytes_ = 0;
}

}  // namespace kivet
