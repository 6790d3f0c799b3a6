// Public interface of the SSH client (RFC 4251-4254) and its SFTP client.
// Implementation files are free; this header is the contract the agent codes against.
// It may grow; what is here keeps its meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/stream.h"
#include "lib/sync/chan.h"
#include "lib/sync/context.h"

namespace kv::ssh {

using Bytes = std::vector<uint8_t>;

struct ClientConfig {
  std::string user;
  // Password authentication: called once per attempt.
  std::function<std::string()> password;
  // Identification line without CR LF.
  std::string clientVersion = "SSH-2.0-kv";
  // Called with the server's host key in wire encoding; a non-empty Error aborts the
  // handshake and becomes (wrapped) the handshake's error.
  std::function<Error(const std::string& hostname, const std::string& remoteAddr, const Bytes& hostKey)>
      hostKeyCallback;
  // Empty lists mean the library's defaults, in its order of preference.
  std::vector<std::string> kexAlgorithms, hostKeyAlgorithms, ciphers, macs;
  // Client-side re-key thresholds.
  uint64_t rekeyBytes = 1ull << 30;
  std::chrono::seconds rekeyInterval{3600};
};

struct GlobalReply {
  bool ok = false;
  Bytes payload;
};

class Channel;

// Delivery of a channel's events on the connection's reader, for channels served without a
// thread of their own. The calls are quick and never block: the reader serves every channel.
class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  // Data of the standard stream. The handler keeps or passes on all of it and returns its
  // window through Channel::consumed once the bytes left its hands.
  virtual void onChannelData(std::span<const uint8_t> data) = 0;
  // The peer's window grew: writeSome may take more (after the peer's EOF too).
  virtual void onChannelWindow() = 0;
  // Once: the peer sent EOF or CLOSE (err empty), or the channel or connection ended (err set).
  virtual void onChannelEnd(const Error& err) = 0;
};

// A global request from the server. reply() may be called once; when wantReply is false it
// does nothing. A request dropped without reply is answered with failure.
class GlobalRequest {
 public:
  virtual ~GlobalRequest() = default;
  virtual const std::string& type() const = 0;
  virtual bool wantReply() const = 0;
  virtual const Bytes& payload() const = 0;
  virtual Error reply(bool ok, const Bytes& payload = {}) = 0;
};

// A request on a channel (either direction).
class ChannelRequest {
 public:
  virtual ~ChannelRequest() = default;
  virtual const std::string& type() const = 0;
  virtual bool wantReply() const = 0;
  virtual const Bytes& payload() const = 0;
  virtual Error reply(bool ok) = 0;
};

// RFC 4254 reason codes for refusing a channel.
enum class RejectReason : uint32_t {
  kProhibited = 1,
  kConnectFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};

// A channel-open request from the server. Exactly one of accept / reject; dropped unanswered
// it is rejected with kConnectFailed.
class NewChannel {
 public:
  virtual ~NewChannel() = default;
  virtual const std::string& channelType() const = 0;
  virtual const Bytes& extraData() const = 0;
  virtual Result<std::shared_ptr<Channel>> accept() = 0;
  virtual Error reject(RejectReason reason, const std::string& message) = 0;
  // Whether acceptWith works: accept() for a channel whose events go to handler (held
  // weakly) instead of read(), set before the peer can send anything.
  virtual bool takesHandlers() const { return false; }
  virtual Result<std::shared_ptr<Channel>> acceptWith(std::weak_ptr<ChannelHandler>) {
    return Error("ssh: channel handlers not supported");
  }
};

// An open channel; flow-controlled both ways (a reader that falls behind holds the peer back).
class Channel : public Stream {
 public:
  // Stream: read() gives the data stream; EOF (kind kEOF) after the peer's EOF or close.
  // write() blocks on the peer's window. close() sends CLOSE and unblocks everything.
  virtual Result<size_t> readExtended(uint8_t* buf, size_t len) = 0;   // extended data type 1
  virtual Result<size_t> writeExtended(const uint8_t* buf, size_t len) = 0;
  virtual Error closeWrite() = 0;  // sends EOF
  // Sends a channel request; with wantReply waits for the answer (true = success).
  virtual Result<bool> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) = 0;
  // Incoming channel requests. Until takeRequests() is called they are answered with failure.
  virtual Chan<std::shared_ptr<ChannelRequest>>& takeRequests() = 0;
  // For session channels: the exit status once the peer sent "exit-status", else -1.
  virtual int exitStatus() const = 0;
  // The non-blocking face of a channel accepted with a handler. writeSome sends what the
  // peer's window takes now and returns its count: 0 means it would block until the window
  // grows (onChannelWindow). writeRoom is what it would take. consumed returns window for n
  // bytes the handler was given.
  virtual Result<size_t> writeSome(const uint8_t*, size_t) {
    return Error("ssh: non-blocking writes not supported");
  }
  virtual size_t writeRoom() const { return 0; }
  virtual void consumed(size_t) {}
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Sends a global request. With wantReply, blocks for the reply (replies are matched in
  // order); without, returns {ok=false} at once. Fails when the connection ends first.
  virtual Result<GlobalReply> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) = 0;
  // The server's global requests and channel-open requests. Both queues close when the
  // connection ends. Channel types and requests nobody takes are refused as the RFCs say
  // only when the consumer rejects them; use the queues or close them to opt out.
  virtual Chan<std::shared_ptr<GlobalRequest>>& globalRequests() = 0;
  virtual Chan<std::shared_ptr<NewChannel>>& newChannels() = 0;
  // Opens a channel of any type with raw extra data after the standard fields.
  virtual Result<std::shared_ptr<Channel>> openChannel(const std::string& type, const Bytes& extraData) = 0;
  // Blocks until the connection ends and tells why: empty for a clean close by the peer's
  // disconnect, kind kEOF for the end of the stream, kind kClosed ("... use of closed network
  // connection") after close(), or the error that ended it.
  virtual Error wait() = 0;
  // From any thread; every waiter fails with an error ending in "use of closed network connection".
  virtual Error close() = 0;
  virtual const std::string& serverVersion() const = 0;
  virtual const Bytes& sessionId() const = 0;
  // Starts a key re-exchange now (normally the library does it on its thresholds).
  virtual Error rekey() = 0;
  // Completed key exchanges, the first one included (for diagnostics and tests).
  virtual uint64_t keyExchanges() const = 0;
};

// Runs the client handshake (identification, key exchange, host-key check, user
// authentication) over stream. A refused password gives an error of kind kAuth containing
// "unable to authenticate". When ctx ends first (cancelled, or its deadline passed) the stream
// is closed at once, which ends every read and write of the handshake, and the error is
// "ssh: handshake: " and ctx's error, of ctx's kind. ctx may be null: no bound.
Result<std::shared_ptr<Connection>> Connect(std::shared_ptr<Stream> stream, const ClientConfig& config,
                                            const ContextPtr& ctx, const std::string& hostname = "",
                                            const std::string& remoteAddr = "");

}  // namespace kv::ssh
