/*
 * Runs an SSH client connection over an authenticated transport. Connect performs the handshake
 * and authentication, then hands the transport to a ConnCore whose run() loop, on the thread owned
 * by ClientConnection, reads each message and routes it to a queue, a waiting promise or a
 * channel. Application threads write through the transport and block on promises or channels that
 * the reader completes. Shutdown from either side goes through finish(), which takes effect once
 * and releases the waiters. Objects given to the application for answering hold the core weakly,
 * so they may outlive it.
 */
#include "lib/ssh/connection.h"

#include <atomic>
#include <exception>

#include "lib/base/try.h"
#include "lib/ssh/userauth.h"

namespace kv::ssh {
namespace {

// A global request from the server; a request wanting a reply is refused when dropped unanswered.
class GlobalRequestImpl final : public GlobalRequest {
 public:
  // The core is held weakly because its own queue holds these objects; a strong pointer would form
  // a cycle. slot is the place in the reply order reserved by dispatch, and is 0 and unused when
  // no reply is wanted.
  GlobalRequestImpl(std::weak_ptr<ConnCore> core, std::string type, bool wantReply, Bytes payload, uint64_t slot)
      : core_(std::move(core)), type_(std::move(type)), wantReply_(wantReply), payload_(std::move(payload)), slot_(slot) {}
  ~GlobalRequestImpl() override {
    if (wantReply_ && !answered_.load()) (void)reply(false, {});
  }
  const std::string& type() const override { return type_; }
  bool wantReply() const override { return wantReply_; }
  const Bytes& payload() const override { return payload_; }
  // A request that wants no reply accepts any number of calls and sends nothing. Otherwise the
  // atomic exchange lets one caller through, even when several threads answer at once, and the
  // rest get an error.
  Error reply(bool ok, const Bytes& payload) override {
    if (!wantReply_) return {};
    if (answered_.exchange(true)) return Error("ssh: request already answered");
    auto core = core_.lock();
    if (!core) return Error::Closed();
    return core->answerGlobal(slot_, ok, payload);
  }

 private:
  std::weak_ptr<ConnCore> core_;
  const std::string type_;
  const bool wantReply_;
  const Bytes payload_;
  const uint64_t slot_;
  std::atomic<bool> answered_{false};
};

// A channel the server wants to open; rejected with kConnectFailed when dropped unanswered.
class NewChannelImpl final : public NewChannel {
 public:
  // Keeps the peer's channel id, window and packet limit until the application decides; no local
  // channel exists before accept. The extra data is copied so that it lasts beyond the message
  // being decoded.
  NewChannelImpl(std::weak_ptr<ConnCore> core, const MsgChannelOpen& m)
      : core_(std::move(core)),
        type_(m.type),
        extra_(m.extra.begin(), m.extra.end()),
        remoteId_(m.senderId),
        window_(m.window),
        maxPacket_(m.maxPacket) {}
  ~NewChannelImpl() override {
    if (!answered_.load()) (void)reject(RejectReason::kConnectFailed, "");
  }
  const std::string& channelType() const override { return type_; }
  const Bytes& extraData() const override { return extra_; }
  Result<std::shared_ptr<Channel>> accept() override {
    // accept, acceptWith and reject share this flag, so the first of them settles the channel and
    // later calls fail without sending anything.
    if (answered_.exchange(true)) return Error("ssh: channel already answered");
    auto core = core_.lock();
    if (!core) return Error::Closed();
    return core->acceptChannel(remoteId_, window_, maxPacket_);
  }
  bool takesHandlers() const override { return true; }
  Result<std::shared_ptr<Channel>> acceptWith(std::weak_ptr<ChannelHandler> handler) override {
    if (answered_.exchange(true)) return Error("ssh: channel already answered");
    auto core = core_.lock();
    if (!core) return Error::Closed();
    return core->acceptChannel(remoteId_, window_, maxPacket_, std::move(handler));
  }
  Error reject(RejectReason reason, const std::string& message) override {
    if (answered_.exchange(true)) return Error("ssh: channel already answered");
    auto core = core_.lock();
    if (!core) return Error::Closed();
    return core->rejectChannel(remoteId_, reason, message);
  }

 private:
  std::weak_ptr<ConnCore> core_;
  const std::string type_;
  const Bytes extra_;
  const uint32_t remoteId_, window_, maxPacket_;
  std::atomic<bool> answered_{false};
};

// Names the open failure codes of RFC 4254 §5.1. Any other code is kept as a number, so 9 gives
// "unknown reason 9".
std::string reasonText(uint32_t reason) {
  switch (reason) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
  }
  return "unknown reason " + std::to_string(reason);
}

// The application's handle: closing and joining the reader when it goes.
class ClientConnection final : public Connection {
 public:
  // core_ is declared before reader_, so it is set when the thread starts. The lambda holds its
  // own reference, which keeps the core alive for as long as run() executes.
  explicit ClientConnection(std::shared_ptr<ConnCore> core)
      : core_(std::move(core)), reader_([c = core_] { c->run(); }) {}
  // Closing first is what makes the join finish: it closes the transport, which ends the reader's
  // loop. For the same reason the last reference to this object must not be dropped on the reader
  // thread.
  ~ClientConnection() override { (void)core_->close(); }  // reader_ joins after this
  Result<GlobalReply> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) override {
    return core_->sendRequest(type, wantReply, payload);
  }
  Chan<std::shared_ptr<GlobalRequest>>& globalRequests() override { return core_->globalRequests(); }
  Chan<std::shared_ptr<NewChannel>>& newChannels() override { return core_->newChannels(); }
  Result<std::shared_ptr<Channel>> openChannel(const std::string& type, const Bytes& extraData) override {
    return core_->openChannel(type, extraData);
  }
  Error wait() override { return core_->wait(); }
  Error close() override { return core_->close(); }
  const std::string& serverVersion() const override { return core_->transport().serverVersion(); }
  const Bytes& sessionId() const override { return core_->transport().sessionId(); }
  Error rekey() override { return core_->transport().requestKeyExchange(); }
  uint64_t keyExchanges() const override { return core_->transport().keyExchanges(); }

 private:
  std::shared_ptr<ConnCore> core_;
  std::jthread reader_;
};

}  // namespace

// OrderedReplies sends through this callback, one message per answer: a type byte for success or
// failure, then the payload.
ConnCore::ConnCore(std::unique_ptr<Transport> transport)
    : transport_(std::move(transport)), globalReplies_([this](bool ok, const std::vector<uint8_t>& payload) {
        // A failure may carry a payload too; peers of this library read it as the error text.
        const uint8_t head = ok ? kMsgRequestSuccess : kMsgRequestFailure;
        return transport_->writeMessage({&head, 1}, payload, nullptr);
      }) {
  // The thread that ran the handshake is no longer the reader; run() names the new one.
  transport_->setReader(std::thread::id());
  // Set before the reader starts: writers on other threads look at it.
  transport_->setBeforeBlock([this] { wakeChannels(); });
}

// Reads and dispatches until either step fails; that error becomes the reason the connection
// ended. A read error ends the loop silently, while a dispatch error is first reported to the
// peer.
void ConnCore::run() {
  transport_->setReader();
  Error err;
  try {
    while (true) {
      auto m = transport_->readMessage();
      if (!m) {
        err = m.error();
        break;
      }
      if (auto e = dispatch(*m)) {
        err = e;
        // Best effort: tell the peer why (RFC 4253 §11.1).
        std::vector<uint8_t> d;
        wire::Writer(d).u8(kMsgDisconnect).u32(kDisconnectProtocolError).string(e.text()).string(std::string_view());
        (void)transport_->writeMessage(d, {}, nullptr);
        break;
      }
    }
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would terminate the process, so it becomes an
    // ordinary end of the connection.
    err = Error(std::string("ssh: internal error: ") + e.what());
  }
  // The loop will not block in a read again, so channels still waiting for the before-block hook
  // are woken here.
  wakeChannels();
  finish(err);
}

// Runs on the reader thread, which alone touches toWake_, so no lock is needed. Waking is put off
// until the reader is about to block, so data messages that are already available can be handled
// first.
void ConnCore::wakeChannels() {
  for (auto& ch : toWake_) ch->wake();
  toWake_.clear();
}

// Handles one message on the reader thread; m must hold at least its type byte. A returned error
// ends the whole connection, so problems confined to one request or channel are answered to the
// peer instead.
Error ConnCore::dispatch(wire::View m) {
  switch (m[0]) {
    case kMsgGlobalRequest: {
      // The reply slot is reserved here, in arrival order, because global replies carry no id and
      // the peer matches them by position. The application may therefore answer requests in a
      // different order.
      KV_ASSIGN_OR_RETURN(auto g, MsgGlobalRequest::decode(m));
      auto req = std::make_shared<GlobalRequestImpl>(weak_from_this(), g.type, g.wantReply,
                                                     Bytes(g.payload.begin(), g.payload.end()),
                                                     g.wantReply ? globalReplies_.reserve() : 0);
      // Queue closed or full: req dies here and refuses itself (RFC 4254 §4).
      (void)globalRequests_.trySend(std::move(req));
      return {};
    }
    case kMsgRequestSuccess:
    case kMsgRequestFailure: {
      std::shared_ptr<Promise<GlobalReply>> p;
      {
        std::lock_guard lk(mu_);
        // Replies carry no id, so the oldest waiting request is the one being answered. The
        // promise is completed after mu_ is released.
        if (!pendingGlobal_.empty()) {
          p = std::move(pendingGlobal_.front());
          pendingGlobal_.pop_front();
        }
      }
      if (p) p->set(GlobalReply{m[0] == kMsgRequestSuccess, Bytes(m.begin() + 1, m.end())});
      return {};  // a reply nobody waits for is dropped
    }
    case kMsgChannelOpen: {
      KV_ASSIGN_OR_RETURN(auto o, MsgChannelOpen::decode(m));
      // A zero packet size would leave no room for data. Only this channel is refused, whereas the
      // same value in a confirmation ends the connection.
      if (o.maxPacket == 0) return rejectChannel(o.senderId, RejectReason::kConnectFailed, "invalid maximum packet size");
      auto nc = std::make_shared<NewChannelImpl>(weak_from_this(), o);
      // The queue gets a copy of the pointer, so nc can still be rejected if the send fails. The
      // reader never waits for the application here: a closed queue reports an unknown type, a
      // full one a resource shortage.
      if (!newChannels_.trySend(nc)) {
        const bool closed = newChannels_.closed();
        (void)nc->reject(closed ? RejectReason::kUnknownChannelType : RejectReason::kResourceShortage,
                         closed ? "unknown channel type" : "too many pending channels");
      }
      return {};
    }
    default:
      // Types 91 to 100 concern an existing channel and begin with its id. Types 50 to 79 belong
      // to authentication, which is over, and are ignored.
      if (m[0] >= kMsgChannelOpenConfirmation && m[0] <= kMsgChannelFailure) return dispatchChannel(m);
      if (m[0] >= kMsgUserauthRequest && m[0] < kMsgGlobalRequest) return {};  // late authentication messages
      // RFC 4253 §11.4.
      uint8_t u[5];
      u[0] = kMsgUnimplemented;
      // The reply names the sequence number of the packet that was not understood, so it must be
      // taken before another packet is read.
      wire::putU32(u + 1, transport_->lastReadSeq());
      return transport_->writeMessage({u, 5}, {}, nullptr);
  }
}

// The id after the type byte is the one addChannel assigned on this side. An id not in the map is
// a protocol error and ends the connection, because a channel stays in the map until it is done
// with.
Error ConnCore::dispatchChannel(wire::View m) {
  wire::Reader r(m.subspan(1));
  KV_ASSIGN_OR_RETURN(uint32_t id, r.u32());
  auto ch = findChannel(id);
  if (!ch) return Error("ssh: message for unknown channel " + std::to_string(id));
  switch (m[0]) {
    case kMsgChannelOpenConfirmation: {
      KV_ASSIGN_OR_RETURN(auto c, MsgChannelOpenConfirmation::decode(m));
      if (c.maxPacket == 0) return Error("ssh: invalid maximum packet size");
      // A second answer would reset the window and the peer's id under running transfers.
      if (ch->isOpen()) return Error("ssh: open confirmation for channel " + std::to_string(id) + ", which is open");
      ch->opened(c.senderId, c.window, c.maxPacket);
      return {};
    }
    case kMsgChannelOpenFailure: {
      KV_ASSIGN_OR_RETURN(auto f, MsgChannelOpenFailure::decode(m));
      if (ch->isOpen()) return Error("ssh: open failure for channel " + std::to_string(id) + ", which is open");
      // Removed before the opener is told, so no later message can reach the failed channel. The
      // opener removes it again when waitOpen fails, which does nothing the second time.
      removeChannel(id);
      ch->openFailed(Error("ssh: rejected: " + reasonText(f.reason) + " (" + f.message + ")"));
      return {};
    }
    case kMsgChannelWindowAdjust: {
      KV_ASSIGN_OR_RETURN(auto w, MsgChannelWindowAdjust::decode(m));
      return ch->onWindowAdjust(w.bytes);
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      KV_ASSIGN_OR_RETURN(auto d, MsgChannelData::decode(m));
      bool wakeLater = false;
      auto err = ch->onData(d, &wakeLater);
      // Queued even when onData also returned an error, since run() wakes the remaining channels
      // on its way out.
      if (wakeLater) toWake_.push_back(std::move(ch));
      return err;
    }
    case kMsgChannelRequest: {
      KV_ASSIGN_OR_RETURN(auto q, MsgChannelRequest::decode(m));
      ch->onRequest(q);
      return {};
    }
    default: {
      // Decoded for validation alone: the id is already known, but a malformed message still has
      // to end the connection.
      KV_ASSIGN_OR_RETURN(auto s, MsgChannelId::decode(m));
      (void)s;
      if (m[0] == kMsgChannelEof) ch->onEof();
      if (m[0] == kMsgChannelClose) ch->onClose();
      if (m[0] == kMsgChannelSuccess || m[0] == kMsgChannelFailure) return ch->onReply(m[0] == kMsgChannelSuccess);
      return {};
    }
  }
}

// Checking ended_ under the lock that finish() holds while emptying the map means no channel can
// be added after that and miss the end of the connection.
Result<std::shared_ptr<ChannelImpl>> ConnCore::addChannel() {
  std::lock_guard lk(mu_);
  if (ended_) return endErr_;
  // With at most 65536 ids in use out of 2^32, the search below always finds a free one, also
  // after nextId_ wraps to 0 and meets ids of long-lived channels.
  if (channels_.size() >= 0x10000) return Error("ssh: too many channels");
  while (channels_.count(nextId_)) nextId_++;
  auto ch = std::make_shared<ChannelImpl>(shared_from_this(), nextId_++);
  channels_[ch->localId()] = ch;
  return ch;
}

// Returns a shared reference, so the channel stays valid for the caller even if another thread
// removes it from the map meanwhile.
std::shared_ptr<ChannelImpl> ConnCore::findChannel(uint32_t localId) {
  std::lock_guard lk(mu_);
  auto it = channels_.find(localId);
  return it == channels_.end() ? nullptr : it->second;
}

// Removing an id that is not in the map does nothing, so the several paths that end a channel need
// not coordinate.
void ConnCore::removeChannel(uint32_t localId) {
  std::shared_ptr<ChannelImpl> ch;  // released after the lock
  std::lock_guard lk(mu_);
  auto it = channels_.find(localId);
  if (it != channels_.end()) {
    ch = std::move(it->second);
    channels_.erase(it);
  }
}

void ConnCore::channelDone(uint32_t localId) { removeChannel(localId); }

// Without wantReply this returns an empty reply once the message is written. Otherwise it blocks
// until the reader delivers the answer or finish() fails the promise, so it must not be called on
// the reader thread.
Result<GlobalReply> ConnCore::sendRequest(const std::string& type, bool wantReply, const Bytes& payload) {
  std::vector<uint8_t> m;
  wire::Writer(m).u8(kMsgGlobalRequest).string(type).boolean(wantReply);
  if (!wantReply) {
    KV_TRY(transport_->writeMessage(m, payload, nullptr));
    return GlobalReply{};
  }
  auto p = std::make_shared<Promise<GlobalReply>>();
  // The promise is queued from the commit callback, not after writeMessage returns: by then the
  // reader could have met the reply and dropped it, or another caller could have queued ahead out
  // of order.
  KV_TRY(transport_->writeMessage(m, payload, [&] {
    std::lock_guard lk(mu_);
    // finish() has already emptied the queue by this point, so a promise added now would never be
    // completed.
    if (ended_) {
      p->set(endErr_);
    } else {
      pendingGlobal_.push_back(p);
    }
    return true;
  }));
  return p->wait();
}

// The channel is registered before the open message goes out, so the peer's answer finds it in the
// map. The call then blocks until the reader has processed that answer or the connection ends, and
// each failure path takes the entry out again.
Result<std::shared_ptr<Channel>> ConnCore::openChannel(const std::string& type, const Bytes& extraData) {
  KV_ASSIGN_OR_RETURN(auto ch, addChannel());
  std::vector<uint8_t> m;
  wire::Writer(m).u8(kMsgChannelOpen).string(type).u32(ch->localId()).u32(limits::kChannelWindow)
      .u32(limits::kChannelMaxPacket);
  if (auto err = transport_->writeMessage(m, extraData, nullptr)) {
    removeChannel(ch->localId());
    return err;
  }
  auto r = ch->waitOpen();
  if (!r) {
    removeChannel(ch->localId());
    return r.error();
  }
  return std::shared_ptr<Channel>(std::make_shared<ChannelHandle>(ch));
}

Result<std::shared_ptr<Channel>> ConnCore::acceptChannel(uint32_t remoteId, uint32_t window, uint32_t maxPacket,
                                                         std::weak_ptr<ChannelHandler> handler) {
  KV_ASSIGN_OR_RETURN(auto ch, addChannel());
  // The handler and the peer's window are set before the confirmation is written, because the peer
  // may send data as soon as it reads it. An empty or already destroyed handler leaves the channel
  // without one, as in a plain accept.
  if (!handler.expired()) ch->setHandler(std::move(handler));
  ch->opened(remoteId, window, maxPacket);
  std::vector<uint8_t> m;
  wire::Writer(m).u8(kMsgChannelOpenConfirmation).u32(remoteId).u32(ch->localId()).u32(limits::kChannelWindow)
      .u32(limits::kChannelMaxPacket);
  if (auto err = transport_->writeMessage(m, {}, nullptr)) {
    removeChannel(ch->localId());
    return err;
  }
  return std::shared_ptr<Channel>(std::make_shared<ChannelHandle>(ch));
}

// Needs no local channel: the message carries just the peer's id, the reason, the text and an
// empty language tag.
Error ConnCore::rejectChannel(uint32_t remoteId, RejectReason reason, const std::string& message) {
  std::vector<uint8_t> m;
  wire::Writer(m).u8(kMsgChannelOpenFailure).u32(remoteId).u32(static_cast<uint32_t>(reason)).string(message)
      .string(std::string_view());
  return transport_->writeMessage(m, {}, nullptr);
}

// The reader and close() can both get here; the first sets ended_ and does the work, the other
// returns at once. State is swapped out under mu_, and everything that calls into other objects
// runs after it is released, since those may take mu_ again or hold the transport's write lock.
void ConnCore::finish(Error err) {
  std::deque<std::shared_ptr<Promise<GlobalReply>>> pending;
  std::map<uint32_t, std::shared_ptr<ChannelImpl>> channels;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    // If the reader gets here first after close() was called, its read error is only a consequence
    // of that, so Closed replaces it. An empty error becomes Eof, so endErr_ always holds a real
    // error for later callers.
    if (closedByUs_) err = Error::Closed();
    if (!err) err = Error::Eof();
    endErr_ = err;
    pending.swap(pendingGlobal_);
    channels.swap(channels_);
  }
  // Closing the transport comes first, so the reader stops waiting for input and writers fail
  // before the waiters are released.
  transport_->close(err);
  for (auto& p : pending) p->set(err);
  for (auto& [id, ch] : channels) ch->onConnectionEnd(err);
  globalRequests_.close();
  newChannels_.close();
  std::lock_guard lk(mu_);
  endCv_.notify_all();
}

Error ConnCore::close() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return {};
    // Set before finish() so that the reader, should it win the race, also reports a local close.
    // Closing an ended connection succeeds and leaves the original reason in place.
    closedByUs_ = true;
  }
  finish(Error::Closed());
  return {};
}

// A disconnect sent by the peer counts as a normal end and returns no error, unless this side
// closed first. Other endings return the stored reason, and calls made after the end return at
// once.
Error ConnCore::wait() {
  std::unique_lock lk(mu_);
  endCv_.wait(lk, [&] { return ended_; });
  if (!closedByUs_ && transport_->peerDisconnected()) return {};
  return endErr_;
}

// Returns a running connection or an error with the stream closed. The stream is shared with the
// abort callback, so a cancelled context can interrupt the handshake or authentication while the
// transport is using it.
Result<std::shared_ptr<Connection>> Connect(std::shared_ptr<Stream> stream, const ClientConfig& config,
                                            const ContextPtr& ctx, const std::string& hostname,
                                            const std::string& remoteAddr) {
  auto transport = std::make_unique<Transport>(stream, config, hostname, remoteAddr);
  Error err;
  {
    // Every phase reads or writes the stream, so closing it ends whichever one is waiting.
    ScopedCallback abort(ctx, [stream] { (void)stream->close(); });
    err = transport->handshake();
    if (!err) err = authenticate(*transport, config);
  }
  // The stream may have been closed under a phase that then failed on its own terms.
  if (ctx && ctx->done()) err = ctx->err().rewrap("ssh: handshake: " + ctx->err().text(), ctx->err().kind());
  if (err) {
    (void)stream->close();  // a failed attempt leaves nothing open
    return err;
  }
  // The core must be owned by a shared_ptr before the reader starts, since dispatch calls
  // weak_from_this. Creating ClientConnection starts that thread.
  auto core = std::make_shared<ConnCore>(std::move(transport));
  return std::shared_ptr<Connection>(std::make_shared<ClientConnection>(core));
}

}  // namespace kv::ssh
