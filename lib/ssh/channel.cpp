#include "lib/ssh/channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/base/try.h"
#include "lib/ssh/limits.h"

namespace kv::ssh {
namespace {

// An incoming channel request; answered with failure when dropped unanswered.
class ChannelRequestImpl final : public ChannelRequest {
 public:
  ChannelRequestImpl(std::weak_ptr<ChannelImpl> ch, std::string type, bool wantReply, Bytes payload, uint64_t slot)
      : ch_(std::move(ch)), type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)), slot_(slot) {}
  ~ChannelRequestImpl() override {
    if (wantReply_ && !answered_) (void)reply(false);
  }
  const std::string& type() const override { return type_; }
  bool wantReply() const override { return wantReply_; }
  const Bytes& payload() const override { return payload_; }
  Error reply(bool ok) override {
    if (!wantReply_) return {};
    if (answered_) return Error("ssh: request already answered");
    answered_ = true;
    auto ch = ch_.lock();
    if (!ch) return Error::Closed();
    return ch->answerRequest(slot_, ok);
  }

 private:
  std::weak_ptr<ChannelImpl> ch_;
  const std::string type_;
  const bool wantReply_;
  const Bytes payload_;
  const uint64_t slot_;
  bool answered_ = false;
};

}  // namespace

ChannelImpl::ChannelImpl(std::shared_ptr<ChannelHost> host, uint32_t localId)
    : host_(std::move(host)),
      localId_(localId),
      localWindow_(limits::kChannelWindow) {}

ChannelImpl::~ChannelImpl() = default;

OrderedReplies& ChannelImpl::replies() {
  std::call_once(repliesOnce_, [this] {
    replies_ = std::make_unique<OrderedReplies>([this](bool ok, const std::vector<uint8_t>&) {
      return sendSimple(ok ? kMsgChannelSuccess : kMsgChannelFailure);
    });
  });
  return *replies_;
}

void ChannelImpl::opened(uint32_t remoteId, uint32_t window, uint32_t maxPacket) {
  {
    std::lock_guard lk(mu_);
    remoteId_ = remoteId;
    remoteWindow_ = window;
    remoteMaxPacket_ = maxPacket;
    isOpen_ = true;
    cv_.notify_all();
    windowCv_.notify_all();
  }
  open_.set(true);
}

Error ChannelImpl::sendSimple(uint8_t msg) {
  uint8_t m[5];
  {
    std::lock_guard lk(mu_);
    m[0] = msg;
    wire::putU32(m + 1, remoteId_);
  }
  return host_->writeMessage({m, 5}, {}, [this, msg] { return commit(msg); });
}

bool ChannelImpl::commit(uint8_t msg) {
  std::lock_guard lk(mu_);
  return commitLocked(msg);
}

bool ChannelImpl::commitLocked(uint8_t msg) {
  if (closeCommitted_) return false;
  if (msg == kMsgChannelClose) closeCommitted_ = true;
  return true;
}

Result<size_t> ChannelImpl::readFrom(bool extended, uint8_t* buf, size_t len) {
  if (len == 0) return size_t{0};
  uint32_t credit = 0;
  size_t n = 0;
  {
    std::unique_lock lk(mu_);
    ByteBuffer& b = extended ? ext_ : data_;
    auto ready = [&] { return !b.empty() || remoteEof_ || remoteClosed_ || localClosed_ || ended_; };
    if (!ready()) {
      Direct d{buf, len, 0, extended};
      const bool mine = direct_ == nullptr;
      if (mine) direct_ = &d;
      readersWaiting_++;
      cv_.wait(lk, [&] { return d.len > 0 || ready(); });
      readersWaiting_--;
      if (mine) direct_ = nullptr;
      // Data copied in before an end still comes first; after a local close nothing is read.
      if (d.len > 0 && !localClosed_) n = d.len;
    }
    if (localClosed_) return Error::Closed();
    if (n == 0) {
      if (b.empty()) {
        if (remoteEof_ || remoteClosed_) return Error::Eof();
        return endErr_;
      }
      n = b.read(buf, len);
    }
    credit = creditLocked(n);
  }
  if (credit) (void)sendCredit(credit);  // a failed write ends the connection, which readers see next
  return n;
}

std::optional<uint64_t> ChannelImpl::forwardTo(Stream& to) {
  ByteBuffer out;
  uint64_t written = 0;
  std::unique_lock lk(mu_);
  sink_ = &to;
  for (;;) {
    if (data_.empty()) {
      readersWaiting_++;
      cv_.wait(lk, [&] { return !data_.empty() || remoteEof_ || remoteClosed_ || localClosed_ || ended_; });
      readersWaiting_--;
    }
    if (localClosed_ || data_.empty()) break;
    // Write what is buffered without the lock; what arrives meanwhile queues behind it.
    std::swap(out, data_);
    sinkBusy_ = true;
    lk.unlock();
    const bool ok = to.write(out.data(), out.size()).ok();
    const size_t n = out.size();
    out.reset();
    lk.lock();
    sinkBusy_ = false;
    if (!ok) break;
    written += n;
    if (uint32_t credit = creditLocked(n)) {
      lk.unlock();
      (void)sendCredit(credit);  // a failed write ends the connection, which the wait sees next
      lk.lock();
    }
  }
  sink_ = nullptr;
  return written + std::exchange(sunk_, 0);
}

uint32_t ChannelImpl::creditLocked(size_t n) {
  consumed_ += static_cast<uint32_t>(n);
  // Return credit in batches once half the window is used (as channel_check_window does).
  if (consumed_ < limits::kChannelWindow / 2 || remoteEof_ || remoteClosed_ || closeSent_ || ended_) return 0;
  uint32_t c = consumed_;
  consumed_ = 0;
  localWindow_ += c;
  return c;
}

Error ChannelImpl::sendCredit(uint32_t bytes) {
  uint8_t m[9];
  m[0] = kMsgChannelWindowAdjust;
  {
    std::lock_guard lk(mu_);
    wire::putU32(m + 1, remoteId_);
  }
  wire::putU32(m + 5, bytes);
  return host_->writeMessage({m, 9}, {}, [this] { return commit(kMsgChannelWindowAdjust); });
}

Result<size_t> ChannelImpl::writeData(bool extended, const uint8_t* buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    KV_ASSIGN_OR_RETURN(size_t n, sendBatch(extended, buf + sent, len - sent, true));
    sent += n;
  }
  return sent;
}

Result<size_t> ChannelImpl::writeSome(const uint8_t* buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    KV_ASSIGN_OR_RETURN(size_t n, sendBatch(false, buf + sent, len - sent, false));
    if (n == 0) break;
    sent += n;
  }
  return sent;
}

size_t ChannelImpl::writeRoom() const {
  std::lock_guard lk(mu_);
  if (localClosed_ || closeSent_ || remoteClosed_ || ended_ || eofSent_) return 0;
  return static_cast<size_t>(remoteWindow_);
}

void ChannelImpl::consumed(size_t n) {
  uint32_t credit = 0;
  {
    std::lock_guard lk(mu_);
    credit = creditLocked(n);
  }
  if (credit) (void)sendCredit(credit);  // a failed write ends the connection, which the handler hears of
}

Result<size_t> ChannelImpl::sendBatch(bool extended, const uint8_t* buf, size_t len, bool wait) {
  // Up to kMaxSendBatch bytes of packets go out in one stream write: one WebSocket message and
  // one wake-up of its io thread for several packets when the peer's packets are small.
  constexpr size_t kMaxBatch = 16;
  struct Head {
    uint8_t b[13];
  };
  Head heads[kMaxBatch];
  OutMessage out[kMaxBatch];
  size_t count = 0, batched = 0;
  {
    std::unique_lock lk(mu_);
    auto ready = [&] { return remoteWindow_ > 0 || localClosed_ || closeSent_ || remoteClosed_ || ended_ || eofSent_; };
    if (wait) windowCv_.wait(lk, ready);
    if (localClosed_) return Error::Closed();
    if (ended_) return endErr_;
    if (remoteClosed_ || closeSent_) return Error::Eof();
    if (eofSent_) return Error("ssh: write after EOF");
    const uint64_t chunk = std::min<uint64_t>({remoteMaxPacket_, limits::kMaxSendChunk});
    const uint64_t take = std::min<uint64_t>({len, remoteWindow_, limits::kMaxSendBatch});
    while (batched < take && count < kMaxBatch) {
      const size_t n = std::min<uint64_t>(take - batched, chunk);
      uint8_t* head = heads[count].b;
      head[0] = extended ? kMsgChannelExtendedData : kMsgChannelData;
      wire::putU32(head + 1, remoteId_);
      size_t headLen = 5;
      if (extended) {
        wire::putU32(head + 5, 1);  // SSH_EXTENDED_DATA_STDERR
        headLen = 9;
      }
      wire::putU32(head + headLen, static_cast<uint32_t>(n));
      out[count++] = {{head, headLen + 4}, {buf + batched, n}};
      batched += n;
    }
    remoteWindow_ -= batched;  // with tiny packets the batch fills before take is reached
  }
  if (count == 0) return size_t{0};
  KV_TRY(host_->writeMessages({out, count}, [this] { return commit(kMsgChannelData); }));
  return batched;
}

Error ChannelImpl::closeWrite() {
  {
    std::lock_guard lk(mu_);
    if (localClosed_) return Error::Closed();
    if (ended_) return endErr_;
    if (eofSent_ || closeSent_) return {};
    eofSent_ = true;
    cv_.notify_all();
    windowCv_.notify_all();
  }
  return sendSimple(kMsgChannelEof);
}

Error ChannelImpl::close() {
  bool send = false;
  {
    std::lock_guard lk(mu_);
    if (!localClosed_) {
      localClosed_ = true;
      data_.clear();
      ext_.clear();
    }
    if (isOpen_ && !closeSent_ && !ended_) send = closeSent_ = true;
    cv_.notify_all();
    windowCv_.notify_all();
  }
  Error err;
  if (send) err = sendSimple(kMsgChannelClose);
  maybeDone();
  return err;
}

void ChannelImpl::maybeDone() {
  {
    std::lock_guard lk(mu_);
    if (done_ || !closeSent_ || !remoteClosed_) return;
    done_ = true;
  }
  host_->channelDone(localId_);
}

Result<bool> ChannelImpl::sendRequest(const std::string& type, bool wantReply, const Bytes& payload) {
  std::vector<uint8_t> m;
  {
    std::lock_guard lk(mu_);
    if (localClosed_) return Error::Closed();
    if (ended_) return endErr_;
    if (closeSent_ || remoteClosed_) return Error::Eof();
    wire::Writer(m).u8(kMsgChannelRequest).u32(remoteId_).string(type).boolean(wantReply);
  }
  if (!wantReply) {
    KV_TRY(host_->writeMessage(m, payload, [this] { return commit(kMsgChannelRequest); }));
    return false;
  }
  auto p = std::make_shared<Promise<bool>>();
  KV_TRY(host_->writeMessage(m, payload, [&] {
    std::lock_guard lk(mu_);
    if (!commitLocked(kMsgChannelRequest)) return false;
    if (ended_) {
      p->set(endErr_);
    } else {
      pendingRequests_.push_back(p);
    }
    return true;
  }));
  return p->wait();
}

Chan<std::shared_ptr<ChannelRequest>>& ChannelImpl::takeRequests() {
  std::lock_guard lk(mu_);
  if (!requests_) {
    requests_ = std::make_unique<Chan<std::shared_ptr<ChannelRequest>>>(limits::kIncomingQueue);
    if (remoteClosed_ || ended_) requests_->close();
  }
  takeRequests_ = true;
  return *requests_;
}

int ChannelImpl::exitStatus() const {
  std::lock_guard lk(mu_);
  return exitStatus_;
}

Error ChannelImpl::onData(const MsgChannelData& m, bool* wakeLater) {
  uint32_t credit = 0;
  std::shared_ptr<ChannelHandler> handler;
  {
    std::lock_guard lk(mu_);
    if (!isOpen_) return Error("ssh: data on a channel that is not open");
    // RFC 4254 §5.2: nothing beyond the window, nothing beyond the packet size we announced.
    if (m.data.size() > localWindow_ || m.data.size() > limits::kChannelMaxPacket)
      return Error("ssh: remote side wrote too much");
    localWindow_ -= static_cast<uint32_t>(m.data.size());
    const bool keep = !localClosed_ && !remoteEof_ && !remoteClosed_ && (!m.extended || m.code == 1);
    if (hasHandler_) {
      // The handler takes the standard stream and returns its window itself.
      if (keep && !m.extended && !handlerEnded_) handler = handler_.lock();
      if (!handler) credit = creditLocked(m.data.size());
    } else if (keep) {
      ByteBuffer& b = m.extended ? ext_ : data_;
      const uint8_t* p = m.data.data();
      size_t n = m.data.size();
      if (sink_ && !m.extended && !sinkBusy_ && b.empty()) {
        const size_t w = sink_->tryWrite(p, n);
        sunk_ += w;
        p += w;
        n -= w;
        credit = creditLocked(w);
      }
      // The blocked reader's buffer holds everything before what the ByteBuffer holds.
      if (direct_ && direct_->extended == m.extended && b.empty()) {
        const size_t c = std::min(n, direct_->cap - direct_->len);
        if (c > 0) std::memcpy(direct_->buf + direct_->len, p, c);
        direct_->len += c;
        p += c;
        n -= c;
      }
      b.append(p, n);
      if (readersWaiting_ > 0) {
        if (direct_ && direct_->len == direct_->cap) {
          wakeDue_ = false;
          cv_.notify_all();
        } else if (!wakeDue_ && !m.data.empty()) {
          wakeDue_ = true;
          *wakeLater = true;
        }
      }
    } else {
      credit = creditLocked(m.data.size());  // discarded data is credited back at once
    }
  }
  if (handler && !m.data.empty()) handler->onChannelData(m.data);
  if (credit) return sendCredit(credit);
  return {};
}

void ChannelImpl::endHandler(const Error& err) {
  std::shared_ptr<ChannelHandler> handler;
  {
    std::lock_guard lk(mu_);
    if (!hasHandler_ || handlerEnded_) return;
    handlerEnded_ = true;
    handler = handler_.lock();
  }
  if (handler) handler->onChannelEnd(err);
}

void ChannelImpl::wake() {
  std::lock_guard lk(mu_);
  if (!wakeDue_) return;
  wakeDue_ = false;
  cv_.notify_all();
}

Error ChannelImpl::onWindowAdjust(uint32_t bytes) {
  std::shared_ptr<ChannelHandler> handler;
  {
    std::lock_guard lk(mu_);
    if (remoteWindow_ + bytes > limits::kMaxWindow) return Error("ssh: invalid window update");
    remoteWindow_ += bytes;
    windowCv_.notify_all();
    // After the peer's EOF the channel still takes writes.
    if (hasHandler_ && !localClosed_ && !remoteClosed_ && !ended_) handler = handler_.lock();
  }
  if (handler) handler->onChannelWindow();
  return {};
}

void ChannelImpl::onEof() {
  {
    std::lock_guard lk(mu_);
    remoteEof_ = true;
    cv_.notify_all();
  }
  endHandler({});
}

void ChannelImpl::onClose() {
  bool send = false;
  Chan<std::shared_ptr<ChannelRequest>>* requests = nullptr;
  {
    std::lock_guard lk(mu_);
    requests = requests_.get();
    remoteClosed_ = true;
    if (!closeSent_ && isOpen_ && !ended_) send = closeSent_ = true;
    for (auto& p : pendingRequests_) p->set(Error::Eof());
    pendingRequests_.clear();
    cv_.notify_all();
    windowCv_.notify_all();
  }
  if (requests) requests->close();
  endHandler({});
  if (send) (void)sendSimple(kMsgChannelClose);  // RFC 4254 §5.3: answer CLOSE with CLOSE
  maybeDone();
}

void ChannelImpl::onRequest(const MsgChannelRequest& m) {
  Chan<std::shared_ptr<ChannelRequest>>* deliver = nullptr;
  {
    std::lock_guard lk(mu_);
    if (m.type == "exit-status") {
      wire::Reader r(m.payload);
      auto status = r.u32();
      if (status) exitStatus_ = static_cast<int>(*status);
    }
    if (takeRequests_) deliver = requests_.get();
  }
  auto req = std::make_shared<ChannelRequestImpl>(weak_from_this(), m.type, m.wantReply,
                                                  Bytes(m.payload.begin(), m.payload.end()),
                                                  m.wantReply ? replies().reserve() : 0);
  // Not taken (or too many waiting): req dies here and answers with failure.
  if (deliver) (void)deliver->trySend(std::move(req));
}

Error ChannelImpl::onReply(bool ok) {
  std::shared_ptr<Promise<bool>> p;
  {
    std::lock_guard lk(mu_);
    if (pendingRequests_.empty()) return Error("ssh: unexpected channel request reply");
    p = std::move(pendingRequests_.front());
    pendingRequests_.erase(pendingRequests_.begin());
  }
  p->set(ok);
  return {};
}

void ChannelImpl::onConnectionEnd(const Error& err) {
  std::vector<std::shared_ptr<Promise<bool>>> pending;
  Chan<std::shared_ptr<ChannelRequest>>* requests = nullptr;
  {
    std::lock_guard lk(mu_);
    requests = requests_.get();
    ended_ = true;
    endErr_ = err;
    pending.swap(pendingRequests_);
    cv_.notify_all();
    windowCv_.notify_all();
  }
  for (auto& p : pending) p->set(err);
  open_.set(err);
  if (requests) requests->close();
  endHandler(err);
}

}  // namespace kv::ssh
