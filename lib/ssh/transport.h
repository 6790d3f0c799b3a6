// The transport layer over the packet framing: identification, the first key exchange,
// re-keying started by either side at any time (RFC 4253 §9), strict key exchange, and the
// holding back of other writes while an exchange runs (RFC 4253 §7.1).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/stream.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/ssh.h"

namespace kv::ssh {

class Transport {
 public:
  Transport(std::shared_ptr<Stream> stream, const ClientConfig& config, std::string hostname, std::string remoteAddr);

  // Identification and the first key exchange, on the calling thread (which becomes the reader).
  Error handshake();
  // Marks the calling thread (or id) as the one that reads; its writes never wait for a key
  // exchange.
  void setReader(std::thread::id id = std::this_thread::get_id()) { reader_.store(id); }
  // Runs on the reader before it may block in a stream read or write (set before the reader
  // runs).
  void setBeforeBlock(std::function<void()> f) {
    beforeBlock_ = f;
    conn_.setBeforeRead(std::move(f));
  }

  // Reader only: the next message above the transport layer; key exchanges that the peer
  // starts are run inside. The view is valid until the next call.
  Result<wire::View> readMessage();
  // Sequence number of the message readMessage returned last (for UNIMPLEMENTED replies).
  uint32_t lastReadSeq() const { return conn_.readSeq() - 1; }

  // Any thread. Waits while a key exchange holds writes, except on the reader, whose
  // messages are queued behind the exchange. commit runs under the write lock once the
  // message's place in the outgoing order is fixed; when it says false the message is dropped
  // and the write fails with EOF (a channel's messages after its CLOSE).
  Error writeMessage(wire::View head, wire::View body = {}, const Commit& commit = nullptr);
  // Several messages in order, sent with one stream write where nothing holds them back; commit
  // as above, for each message or once for them all.
  Error writeMessages(std::span<const OutMessage> messages, const Commit& commit = nullptr);
  // Starts a key re-exchange unless one is running.
  Error requestKeyExchange();

  // Closes the stream and fails all later writes with err.
  void close(const Error& err);
  bool peerDisconnected() const { return peerDisconnected_.load(); }

  const std::string& serverVersion() const { return serverVersion_; }
  const std::vector<uint8_t>& sessionId() const { return sessionId_; }
  // Algorithms of the last completed exchange (reader thread, or after the handshake).
  const Algorithms& algorithms() const { return algorithms_; }
  uint64_t keyExchanges() const { return kexCount_.load(); }
  Stream& stream() { return conn_.stream(); }

 private:
  Error runKex(wire::View serverKexInit);
  Result<wire::View> readKexPacket();
  Error sendKexInitLocked();
  Error writeLocked(wire::View head, wire::View body = {}) {
    const OutMessage m{head, body};
    return writeLocked({&m, 1});
  }
  Error writeLocked(std::span<const OutMessage> messages);
  // Waits out a running exchange, sends, and starts the re-key that has come due.
  Error sendAfterKexLocked(std::unique_lock<std::mutex>& lk, std::span<const OutMessage> messages,
                           const Commit& commit);
  bool onReader() const { return reader_.load() == std::this_thread::get_id(); }
  bool rekeyDueLocked() const;

  PacketConn conn_;
  const ClientConfig config_;
  const std::string hostname_, remoteAddr_;
  std::atomic<std::thread::id> reader_;
  std::function<void()> beforeBlock_;

  // Reader-side state (reader thread only; set before other threads start).
  std::string serverVersion_;
  std::vector<uint8_t> sessionId_, hostKey_;
  Algorithms algorithms_;
  bool strict_ = false;
  bool firstKex_ = true;  // written by the reader under wmu_
  uint64_t kexStartRead_ = 0;
  std::atomic<uint64_t> kexCount_{0};
  std::atomic<bool> peerDisconnected_{false};

  // wmu_ guards the writing side of conn_ and every field below; it is held across stream
  // writes, which is what serialises them. wcv_ wakes writers held back by a key exchange.
  std::mutex wmu_;
  std::condition_variable wcv_;
  bool kexPending_ = false;           // our KEXINIT sent, our NEWKEYS not yet
  std::vector<uint8_t> ourKexInit_;   // the KEXINIT we sent last
  std::deque<std::vector<uint8_t>> queued_;  // reader messages held behind the exchange
  size_t queuedBytes_ = 0;
  Error writeErr_;                    // sticky; set by close() or a failed write
  uint64_t kexStartWrite_ = 0;
  // Counted from construction, not from the clock's epoch: on a host up for over an hour a
  // transport without a finished exchange would otherwise re-key at its first write.
  std::chrono::steady_clock::time_point kexTime_ = std::chrono::steady_clock::now();
};

}  // namespace kv::ssh
