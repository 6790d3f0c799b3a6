// The connection layer (RFC 4254): one reader task routes every packet; global requests and
// channel opens go to bounded queues, channel traffic to its channel. When the reader ends it
// closes the queues and every channel and fails every waiter, then wait() returns why.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/ssh/channel.h"
#include "lib/ssh/limits.h"
#include "lib/ssh/ordered_replies.h"
#include "lib/ssh/promise.h"
#include "lib/ssh/ssh.h"
#include "lib/ssh/transport.h"

namespace kv::ssh {

class ConnCore final : public ChannelHost, public std::enable_shared_from_this<ConnCore> {
 public:
  explicit ConnCore(std::unique_ptr<Transport> transport);

  // The reader task's body.
  void run();

  Result<GlobalReply> sendRequest(const std::string& type, bool wantReply, const Bytes& payload);
  Result<std::shared_ptr<Channel>> openChannel(const std::string& type, const Bytes& extraData);
  Error close();
  Error wait();
  Transport& transport() { return *transport_; }

  Chan<std::shared_ptr<GlobalRequest>>& globalRequests() { return globalRequests_; }
  Chan<std::shared_ptr<NewChannel>>& newChannels() { return newChannels_; }

  // ChannelHost
  Error writeMessage(wire::View head, wire::View body, const Commit& commit) override {
    return transport_->writeMessage(head, body, commit);
  }
  Error writeMessages(std::span<const OutMessage> messages, const Commit& commit) override {
    return transport_->writeMessages(messages, commit);
  }
  void channelDone(uint32_t localId) override;

  // For the request and channel-open objects handed to the application.
  Error answerGlobal(uint64_t slot, bool ok, const Bytes& payload) { return globalReplies_.answer(slot, ok, payload); }
  // With a handler the channel's events go to it from its first byte on.
  Result<std::shared_ptr<Channel>> acceptChannel(uint32_t remoteId, uint32_t window, uint32_t maxPacket,
                                                 std::weak_ptr<ChannelHandler> handler = {});
  Error rejectChannel(uint32_t remoteId, RejectReason reason, const std::string& message);

 private:
  Error dispatch(wire::View m);
  Error dispatchChannel(wire::View m);
  Result<std::shared_ptr<ChannelImpl>> addChannel();
  std::shared_ptr<ChannelImpl> findChannel(uint32_t localId);
  void removeChannel(uint32_t localId);
  void finish(Error err);
  void wakeChannels();

  const std::unique_ptr<Transport> transport_;
  // Reader only: channels with data for a blocked reader that was not woken yet.
  std::vector<std::shared_ptr<ChannelImpl>> toWake_;
  OrderedReplies globalReplies_;
  Chan<std::shared_ptr<GlobalRequest>> globalRequests_{limits::kIncomingQueue};
  Chan<std::shared_ptr<NewChannel>> newChannels_{limits::kIncomingChannelOpens};

  // mu_ guards channels_, nextId_, pendingGlobal_, ended_, closedByUs_ and endErr_; endCv_
  // wakes wait(). The transport's write lock may be held when mu_ is taken, never the reverse.
  std::mutex mu_;
  std::condition_variable endCv_;
  std::map<uint32_t, std::shared_ptr<ChannelImpl>> channels_;
  uint32_t nextId_ = 0;
  std::deque<std::shared_ptr<Promise<GlobalReply>>> pendingGlobal_;
  bool ended_ = false, closedByUs_ = false;
  Error endErr_;
};

}  // namespace kv::ssh
