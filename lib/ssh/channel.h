// One channel of the connection layer (RFC 4254 §5): inbound buffers bounded by the window we
// grant, writes bounded by the window the peer grants, requests, EOF and close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "lib/ssh/byte_buffer.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/ordered_replies.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/promise.h"
#include "lib/ssh/ssh.h"

namespace kv::ssh {

// What a channel needs from its connection.
class ChannelHost {
 public:
  virtual ~ChannelHost() = default;
  // commit as for Transport::writeMessage.
  virtual Error writeMessage(wire::View head, wire::View body, const Commit& commit) = 0;
  // Data packets of one write, in order; one stream write where possible.
  virtual Error writeMessages(std::span<const OutMessage> messages, const Commit& commit) = 0;
  // Both sides sent CLOSE: the id may be forgotten.
  virtual void channelDone(uint32_t localId) = 0;
};

class ChannelImpl final : public Channel, public std::enable_shared_from_this<ChannelImpl> {
 public:
  ChannelImpl(std::shared_ptr<ChannelHost> host, uint32_t localId);
  ~ChannelImpl() override;

  uint32_t localId() const { return localId_; }

  // Channel
  Result<size_t> read(uint8_t* buf, size_t len) override { return readFrom(false, buf, len); }
  Result<size_t> write(const uint8_t* buf, size_t len) override { return writeData(false, buf, len); }
  Error close() override;
  std::optional<uint64_t> forwardTo(Stream& to) override;
  Result<size_t> readExtended(uint8_t* buf, size_t len) override { return readFrom(true, buf, len); }
  Result<size_t> writeExtended(const uint8_t* buf, size_t len) override { return writeData(true, buf, len); }
  Error closeWrite() override;
  Result<bool> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) override;
  Chan<std::shared_ptr<ChannelRequest>>& takeRequests() override;
  int exitStatus() const override;
  Result<size_t> writeSome(const uint8_t* buf, size_t len) override;
  size_t writeRoom() const override;
  void consumed(size_t n) override;

  // Before the channel is confirmed: its events go to handler instead of read().
  void setHandler(std::weak_ptr<ChannelHandler> handler) {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
    hasHandler_ = true;
  }

  // Reader side. A returned error is a protocol violation that ends the connection.
  void opened(uint32_t remoteId, uint32_t window, uint32_t maxPacket);
  bool isOpen() const {
    std::lock_guard lk(mu_);
    return isOpen_;
  }
  Result<bool> waitOpen() { return open_.wait(); }
  void openFailed(const Error& err) { open_.set(err); }
  // Data for the application. A reader waiting for it is woken at once when its buffer is full;
  // otherwise *wakeLater is set and the connection calls wake() before its reader blocks, so
  // the packets of one stream read cost one wake-up.
  Error onData(const MsgChannelData& m, bool* wakeLater);
  void wake();
  Error onWindowAdjust(uint32_t bytes);
  void onEof();
  void onClose();
  void onRequest(const MsgChannelRequest& m);
  Error onReply(bool ok);
  void onConnectionEnd(const Error& err);

  // For ChannelRequestImpl.
  Error answerRequest(uint64_t slot, bool ok) { return replies().answer(slot, ok, {}); }

 private:
  Result<size_t> readFrom(bool extended, uint8_t* buf, size_t len);
  Result<size_t> writeData(bool extended, const uint8_t* buf, size_t len);
  // Sends one batch of packets within the peer's window: waits for window when wait is set,
  // else returns 0 when there is none.
  Result<size_t> sendBatch(bool extended, const uint8_t* buf, size_t len, bool wait);
  // Tells the handler of the end once; err empty for the peer's EOF or CLOSE.
  void endHandler(const Error& err);
  // Window credit to return after the application consumed n bytes; 0 when not yet due.
  uint32_t creditLocked(size_t n);
  Error sendCredit(uint32_t bytes);
  Error sendSimple(uint8_t msg);
  // Under the transport's write lock: whether message msg still goes out. The peer forgets
  // the channel once it has our CLOSE, and any later message for it ends the connection.
  bool commit(uint8_t msg);
  bool commitLocked(uint8_t msg);
  void maybeDone();
  OrderedReplies& replies();

  const std::shared_ptr<ChannelHost> host_;
  const uint32_t localId_;
  Promise<bool> open_;
  // Made on first use, as the queue of requests below: most channels (every tunnel stream)
  // never see a request, and these hold allocations of their own.
  std::once_flag repliesOnce_;
  std::unique_ptr<OrderedReplies> replies_;

  // mu_ guards every field below; cv_ wakes readers, windowCv_ writers waiting for window (so
  // the peer's window updates do not wake a blocked reader). Lock order: the transport's write
  // lock may be held when mu_ is taken (in commit), never the other way round.
  mutable std::mutex mu_;
  std::condition_variable cv_, windowCv_;
  uint32_t remoteId_ = 0;
  bool isOpen_ = false;
  uint64_t remoteWindow_ = 0;
  uint32_t remoteMaxPacket_ = 0;
  ByteBuffer data_, ext_;
  int readersWaiting_ = 0;  // readers blocked in readFrom; data arrivals wake only them
  // The buffer of one blocked reader: data arriving while its stream's ByteBuffer is empty is
  // copied straight into it, saving the copy through the ByteBuffer.
  struct Direct {
    uint8_t* buf;
    size_t cap, len;
    bool extended;
  };
  Direct* direct_ = nullptr;
  // forwardTo's target: while nothing is buffered and forwardTo is not writing (sinkBusy_), the
  // reader hands data straight to it, as far as it takes without blocking.
  Stream* sink_ = nullptr;
  bool sinkBusy_ = false;
  uint64_t sunk_ = 0;  // bytes the reader handed to sink_
  bool wakeDue_ = false;  // data arrived for a blocked reader that was not woken yet
  uint32_t localWindow_ = 0;  // bytes the peer may still send
  uint32_t consumed_ = 0;     // bytes read by the application and not yet credited
  bool remoteEof_ = false, remoteClosed_ = false;
  bool eofSent_ = false, closeSent_ = false, localClosed_ = false, done_ = false;
  bool closeCommitted_ = false;  // our CLOSE has its place in the outgoing order
  bool ended_ = false;
  Error endErr_;
  int exitStatus_ = -1;
  bool takeRequests_ = false;
  std::vector<std::shared_ptr<Promise<bool>>> pendingRequests_;  // a handful at most
  std::unique_ptr<Chan<std::shared_ptr<ChannelRequest>>> requests_;  // made by takeRequests
  std::weak_ptr<ChannelHandler> handler_;
  bool hasHandler_ = false, handlerEnded_ = false;
};

// What the application holds: closes the channel when the last reference goes.
class ChannelHandle final : public Channel {
 public:
  explicit ChannelHandle(std::shared_ptr<ChannelImpl> c) : c_(std::move(c)) {}
  ~ChannelHandle() override { (void)c_->close(); }
  Result<size_t> read(uint8_t* buf, size_t len) override { return c_->read(buf, len); }
  Result<size_t> write(const uint8_t* buf, size_t len) override { return c_->write(buf, len); }
  Error close() override { return c_->close(); }
  std::optional<uint64_t> forwardTo(Stream& to) override { return c_->forwardTo(to); }
  Result<size_t> readExtended(uint8_t* buf, size_t len) override { return c_->readExtended(buf, len); }
  Result<size_t> writeExtended(const uint8_t* buf, size_t len) override { return c_->writeExtended(buf, len); }
  Error closeWrite() override { return c_->closeWrite(); }
  Result<bool> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) override {
    return c_->sendRequest(type, wantReply, payload);
  }
  Chan<std::shared_ptr<ChannelRequest>>& takeRequests() override { return c_->takeRequests(); }
  int exitStatus() const override { return c_->exitStatus(); }
  Result<size_t> writeSome(const uint8_t* buf, size_t len) override { return c_->writeSome(buf, len); }
  size_t writeRoom() const override { return c_->writeRoom(); }
  void consumed(size_t n) override { c_->consumed(n); }

 private:
  std::shared_ptr<ChannelImpl> c_;
};

}  // namespace kv::ssh
