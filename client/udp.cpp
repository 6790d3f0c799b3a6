#include "client/udp.h"

namespace kivet {

UDPHandler::UDPHandler(Logger logger, std::string addr, UDPOptions opts, const kv::ContextPtr& parent)
    : logger_(std::move(logger)),
      addr_(std::move(addr)),
      opts_(opts),
      ctx_(kv::Context::WithCancel(parent ? parent : kv::Context::Background())),
      receivers_(logger_) {}

UDPHandler::~UDPHandler() {
  ctx_->cancel();
  receivers_.Wait();
}

kv::Error UDPHandler::Handle(std::shared_ptr<kv::Stream> channel) {
  channel_ = NewUDPChannel(channel);
  kv::Error result;
  for (;;) {
    auto m = channel_->Decode();
    if (!m.ok()) {
      // Our own close at the connection's end counts as the end of the stream.
      if (!m.error().is(kv::ErrorKind::kEOF) && !m.error().is(kv::ErrorKind::kClosed)) result = m.error();
      break;
    }
    auto conn = peerConn(m->Addr);
    if (!conn.ok()) {
      result = conn.error();
      break;
    }
    if (auto err = (*conn)->Write(m->Data.data(), m->Data.size())) {
      result = err;
      break;
    }
  }
  (void)channel->close();
  ctx_->cancel();
  receivers_.Wait();
  return result;
}

kv::Result<std::shared_ptr<UDPConn>> UDPHandler::peerConn(const UDPAddr& addr) {
  std::string key = addr.String();
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(key);
    if (it != conns_.end()) {
      lastActive_[key] = kv::Clock::now();
      return it->second;
    }
  }
  // Only this task adds sockets, so none can appear for key while it dials without the lock.
  auto dialed = UDPConn::Dial(addr_);
  if (!dialed.ok()) return dialed.error();
  std::shared_ptr<UDPConn> conn = std::move(*dialed);
  {
    std::lock_guard lk(mu_);
    conns_[key] = conn;
    lastActive_[key] = kv::Clock::now();
  }
  receivers_.Go([this, key, addr, conn] { receive(key, addr, conn); });
  return conn;
}

bool UDPHandler::active(const std::string& key) {
  std::lock_guard lk(mu_);
  return activeLocked(key);
}

bool UDPHandler::activeLocked(const std::string& key) {
  auto it = lastActive_.find(key);
  return it == lastActive_.end() || kv::Clock::now() - it->second < opts_.idleTimeout;
}

void UDPHandler::markActive(const std::string& key) {
  std::lock_guard lk(mu_);
  lastActive_[key] = kv::Clock::now();
}

void UDPHandler::receive(std::string key, UDPAddr addr, std::shared_ptr<UDPConn> conn) {
  kv::Error err;
  for (;;) {
    bool idle = false;
    err = receiveLoop(key, addr, *conn, &idle);
    std::lock_guard lk(mu_);
    // A datagram may have come as the loop found the peer silent, and been given this socket:
    // deciding under the lock that hands sockets out keeps its reply from going nowhere.
    if (idle && !ctx_->done() && activeLocked(key)) continue;
    auto it = conns_.find(key);
    if (it != conns_.end() && it->second == conn) {
      logger_.Debugf("Closing connection for client: %v", key);
      conns_.erase(it);
      lastActive_.erase(key);
    }
    conn->Close();
    break;
  }
  if (err) logger_.Errorf("Error in receive: %v", err);
}

kv::Error UDPHandler::receiveLoop(const std::string& key, const UDPAddr& addr, UDPConn& conn, bool* idle) {
  // One byte more than the buffer of record tells a datagram that did not fit.
  std::vector<uint8_t> buf(kUDPBuffer + 1);
  kv::ScopedCallback stop(ctx_, [&conn] { conn.Interrupt(); });
  while (!ctx_->done() && active(key)) {
    auto n = conn.Read(buf.data(), buf.size(), opts_.pollInterval);
    if (!n.ok()) {
      if (n.error().is(kv::ErrorKind::kTimeout)) continue;
      if (n.error().is(kv::ErrorKind::kClosed) || n.error().is(kv::ErrorKind::kEOF)) return {};
      return n.error();
    }
    markActive(key);
    if (*n > kUDPBuffer) {
      logger_.Debugf("Dropping datagram for client %v: larger than %d bytes", key, kUDPBuffer);
      continue;
    }
    UDPMessage m{addr, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))};
    if (auto e = channel_->Encode(m)) return e;
  }
  *idle = !ctx_->done();
  return {};
}

}  // namespace kivet
