/*
 * Runs the key exchanges and passes messages between the packet framing and the layers above. One
 * reader thread calls handshake() first and then readMessage(), and both hand the server's KEXINIT
 * to runKex(). Any thread may write; wmu_ serialises the writes, and kexPending_ holds them back
 * from our KEXINIT until our NEWKEYS. Meanwhile other threads wait on wcv_, but the reader queues
 * its messages, since it is the one that must finish the exchange. A failed write or close() sets
 * writeErr_, which fails later writes.
 */
#include "lib/ssh/transport.h"

#include <algorithm>

#include "lib/base/try.h"
#include "lib/crypto/random.h"
#include "lib/ssh/hostkey.h"
#include "lib/ssh/limits.h"

namespace kv::ssh {
namespace {

std::vector<std::string> orDefault(const std::vector<std::string>& configured, std::vector<std::string> defaults) {
  return configured.empty() ? defaults : configured;
}

std::vector<std::string> defaultKex() {
  std::vector<std::string> v;
  for (const auto& m : kexMethods()) v.emplace_back(m.name);
  return v;
}
std::vector<std::string> defaultCiphers() {
  std::vector<std::string> v;
  for (const auto& c : cipherTable()) v.emplace_back(c.name);
  return v;
}
std::vector<std::string> defaultMacs() {
  std::vector<std::string> v;
  for (const auto& m : macTable()) v.emplace_back(m.name);
  return v;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

Error protocolError(const std::string& what) { return Error("ssh: " + what); }

}  // namespace

Transport::Transport(std::shared_ptr<Stream> stream, const ClientConfig& config, std::string hostname,
                     std::string remoteAddr)
    : conn_(std::move(stream)), config_(config), hostname_(std::move(hostname)), remoteAddr_(std::move(remoteAddr)) {}

Error Transport::handshake() {
  setReader();
  // Configured names are checked before a byte is sent, so a misspelt algorithm fails here with
  // its name and not later as a failed negotiation.
  for (const auto& k : config_.kexAlgorithms)
    if (!findKexMethod(k)) return Error("ssh: unsupported key exchange algorithm " + k);
  for (const auto& h : config_.hostKeyAlgorithms)
    if (!isHostKeyAlgorithm(h)) return Error("ssh: unsupported host key algorithm " + h);
  for (const auto& c : config_.ciphers)
    if (!findCipher(c)) return Error("ssh: unsupported cipher " + c);
  for (const auto& m : config_.macs)
    if (!findMac(m)) return Error("ssh: unsupported MAC " + m);

  KV_TRY(conn_.writeIdent(config_.clientVersion));
  KV_ASSIGN_OR_RETURN(serverVersion_, conn_.readIdent());
  {
    std::lock_guard lk(wmu_);
    KV_TRY(sendKexInitLocked());
  }
  KV_ASSIGN_OR_RETURN(auto first, conn_.readPacket());
  // Whether the exchange is strict is not known before the server's KEXINIT is read, so these are
  // skipped here and runKex() checks the packet count afterwards: one IGNORE before KEXINIT makes
  // readSeq() 2, not 1.
  while (!first.empty() && (first[0] == kMsgIgnore || first[0] == kMsgDebug)) {
    KV_ASSIGN_OR_RETURN(first, conn_.readPacket());
  }
  if (first.empty() || first[0] != kMsgKexInit) return protocolError("expected key exchange init from the server");
  return runKex(first);
}

// Both limits count from the end of the last exchange. The check runs only after a write, so an
// idle connection does not re-key when the interval passes. The caller holds wmu_.
bool Transport::rekeyDueLocked() const {
  return conn_.bytesWritten() - kexStartWrite_ >= config_.rekeyBytes ||
         std::chrono::steady_clock::now() - kexTime_ >= config_.rekeyInterval;
}

// The caller holds wmu_ and has checked that no exchange is pending. The encoded bytes are kept in
// ourKexInit_ because the exchange hash covers them exactly as sent.
Error Transport::sendKexInitLocked() {
  if (writeErr_) return writeErr_;
  MsgKexInit ki;
  KV_TRY(crypto::randomBytes(ki.cookie));
  using L = MsgKexInit;
  ki.lists[L::kKex] = orDefault(config_.kexAlgorithms, defaultKex());
  // Strict key exchange is announced in the first KEXINIT only.
  if (firstKex_) ki.lists[L::kKex].push_back(kStrictKexClient);
  ki.lists[L::kHostKey] = orDefault(config_.hostKeyAlgorithms, hostKeyAlgorithms());
  ki.lists[L::kCipherCS] = ki.lists[L::kCipherSC] = orDefault(config_.ciphers, defaultCiphers());
  ki.lists[L::kMacCS] = ki.lists[L::kMacSC] = orDefault(config_.macs, defaultMacs());
  ki.lists[L::kCompCS] = ki.lists[L::kCompSC] = {"none"};
  ourKexInit_ = ki.encode();
  KV_TRY(writeLocked(ourKexInit_));
  kexPending_ = true;
  return {};
}

// Sends only our KEXINIT. The rest happens on the reader: when the server's KEXINIT arrives,
// readMessage() calls runKex(), which sees kexPending_ set and does not send a second one.
Error Transport::requestKeyExchange() {
  std::lock_guard lk(wmu_);
  if (kexPending_) return {};
  return sendKexInitLocked();
}

// Does not look at kexPending_, so runKex() can send its own messages during an exchange. The
// caller holds wmu_, also while beforeBlock_ runs, so that callback must not write through this
// transport or it would deadlock.
Error Transport::writeLocked(std::span<const OutMessage> messages) {
  if (writeErr_) return writeErr_;
  if (onReader() && beforeBlock_) beforeBlock_();
  if (auto err = conn_.writePackets(messages)) {
    // The error is sticky because a failed write may have sent part of a packet, after which the
    // peer could not make sense of further ones.
    writeErr_ = err;
    return err;
  }
  return {};
}

Error Transport::writeMessage(wire::View head, wire::View body, const Commit& commit) {
  // Refused before anything is committed, so the connection survives an oversized message.
  if (head.size() + body.size() > limits::kMaxPayload) return Error("ssh: packet too large");
  std::unique_lock lk(wmu_);
  if (kexPending_ && onReader()) {
    // The reader must not wait for the exchange it is running; keep its message for later.
    if (writeErr_) return writeErr_;
    if (queuedBytes_ + head.size() + body.size() > limits::kMaxPendingKexBytes)
      return protocolError("too many messages queued during key exchange");
    // commit comes after the error and size checks, so a message refused by them is never counted
    // as sent by its owner.
    if (commit && !commit()) return Error::Eof();
    // Copied, because head and body belong to the caller and the queue is sent only later, by
    // runKex().
    std::vector<uint8_t> m(head.begin(), head.end());
    m.insert(m.end(), body.begin(), body.end());
    queuedBytes_ += m.size();
    queued_.push_back(std::move(m));
    return {};
  }
  const OutMessage m{head, body};
  return sendAfterKexLocked(lk, {&m, 1}, commit);
}

Error Transport::sendAfterKexLocked(std::unique_lock<std::mutex>& lk, std::span<const OutMessage> messages,
                                    const Commit& commit) {
  // The wait also ends on writeErr_; otherwise a writer would hang when the connection closes in
  // the middle of an exchange. The reader gets here only with no exchange pending, so it does not
  // wait.
  wcv_.wait(lk, [&] { return !kexPending_ || writeErr_; });
  if (commit && !writeErr_ && !commit()) return Error::Eof();
  KV_TRY(writeLocked(messages));
  // Checked after the send, so the message that crosses the threshold still goes out under the old
  // keys and later ones wait for the new.
  if (!kexPending_ && rekeyDueLocked()) KV_TRY(sendKexInitLocked());
  return {};
}

Error Transport::writeMessages(std::span<const OutMessage> messages, const Commit& commit) {
  // The reader's messages may have to queue behind a key exchange: one at a time then.
  if (messages.size() == 1 || onReader()) {
    // Here commit runs once for each message, and a failure leaves the earlier ones sent or
    // queued; the batch below runs it once for them all.
    for (const auto& m : messages) KV_TRY(writeMessage(m.head, m.body, commit));
    return {};
  }
  // All sizes are checked before the lock is taken, so an oversized message stops the batch before
  // any of it is sent.
  for (const auto& m : messages)
    if (m.head.size() + m.body.size() > limits::kMaxPayload) return Error("ssh: packet too large");
  std::unique_lock lk(wmu_);
  return sendAfterKexLocked(lk, messages, commit);
}

void Transport::close(const Error& err) {
  {
    std::lock_guard lk(wmu_);
    // The first error stays, so later writers see the original cause and not the close that
    // followed it.
    if (!writeErr_) writeErr_ = err;
    wcv_.notify_all();
  }
  (void)conn_.stream().close();
}

// Called once the server's KEXINIT is in, after which only NEWKEYS and the key exchange method's
// own messages, 30 to 49, may come. A second KEXINIT is therefore an error too.
Result<wire::View> Transport::readKexPacket() {
  while (true) {
    KV_ASSIGN_OR_RETURN(auto p, conn_.readPacket());
    if (p.empty()) return protocolError("empty packet");
    const uint8_t t = p[0];
    if (t == kMsgIgnore || t == kMsgDebug) {
      if (strict_ && firstKex_) return protocolError("unexpected message during strict key exchange");
      continue;
    }
    if (t == kMsgDisconnect) {
      peerDisconnected_ = true;
      auto d = MsgDisconnect::decode(p);
      return Error("ssh: disconnected by the server" + (d ? ": " + d->description : std::string()));
    }
    if (t == kMsgNewKeys || (t >= 30 && t <= 49)) return p;
    return protocolError("unexpected message " + std::to_string(t) + " during key exchange");
  }
}

Error Transport::runKex(wire::View serverKexInitView) {
  // Copied, because the view ends with the next packet read and the exchange hash needs these
  // bytes after the server's reply has arrived.
  const std::vector<uint8_t> serverInit(serverKexInitView.begin(), serverKexInitView.end());
  KV_ASSIGN_OR_RETURN(auto sk, MsgKexInit::decode(serverInit));
  std::vector<uint8_t> clientInit;
  {
    std::lock_guard lk(wmu_);
    // If we asked for the exchange, our KEXINIT is already out and is used as it is; if the server
    // did, this answers it.
    if (!kexPending_) KV_TRY(sendKexInitLocked());
    clientInit = ourKexInit_;
  }
  KV_ASSIGN_OR_RETURN(auto ck, MsgKexInit::decode(clientInit));
  using L = MsgKexInit;
  if (firstKex_) {
    // Settled once and kept for later exchanges, which do not announce strict mode again but still
    // reset the sequence numbers.
    strict_ = contains(sk.lists[L::kKex], kStrictKexServer);
    // Strict key exchange: the server's KEXINIT must have been its very first packet.
    if (strict_ && conn_.readSeq() != 1) return protocolError("strict key exchange: KEXINIT was not the first packet");
  }
  KV_ASSIGN_OR_RETURN(auto algs, negotiate(ck, sk));
  const KexMethod* method = findKexMethod(algs.kex);
  if (!method || !isHostKeyAlgorithm(algs.hostKey)) return protocolError("no common key exchange algorithm");
  // RFC 4253 §7: a guessed first packet after a wrong guess is ignored.
  if (sk.firstKexFollows && (sk.lists[L::kKex].front() != algs.kex || sk.lists[L::kHostKey].front() != algs.hostKey)) {
    // Left unread, the wrongly guessed packet would be taken for the reply to our init message
    // below.
    KV_ASSIGN_OR_RETURN(auto ignored, readKexPacket());
    (void)ignored;
  }

  KV_ASSIGN_OR_RETURN(auto run, KexRun::Start(*method));
  {
    std::lock_guard lk(wmu_);
    KV_TRY(writeLocked(run.initMessage()));
  }
  KV_ASSIGN_OR_RETURN(auto replyPayload, readKexPacket());
  KV_ASSIGN_OR_RETURN(auto reply, MsgKexReply::decode(replyPayload, method->mpintValues));
  if (auto err = run.finish(config_.clientVersion, serverVersion_, clientInit, serverInit, reply))
    return err.wrap("ssh: key exchange");
  const auto& h = run.exchangeHash();
  // The signature over the exchange hash is verified before the callback runs, so the callback
  // judges only a key that the server has proved it holds.
  KV_TRY(verifyHostSignature(algs.hostKey, reply.hostKey, reply.signature, h));
  if (firstKex_) {
    if (config_.hostKeyCallback) {
      Bytes key(reply.hostKey.begin(), reply.hostKey.end());
      if (auto err = config_.hostKeyCallback(hostname_, remoteAddr_, key)) return err.wrap("ssh: handshake failed");
    }
    hostKey_.assign(reply.hostKey.begin(), reply.hostKey.end());
    // The first exchange hash stays the session id for the whole connection; in a re-exchange h is
    // new but sessionId_ still goes into the key derivation.
    sessionId_ = h;
  } else if (!std::equal(hostKey_.begin(), hostKey_.end(), reply.hostKey.begin(), reply.hostKey.end())) {
    return protocolError("host key changed during key re-exchange");
  }

  const CipherInfo* cs = findCipher(algs.cipherCS);
  const CipherInfo* sc = findCipher(algs.cipherSC);
  const MacInfo* mcs = findMac(algs.macCS);
  const MacInfo* msc = findMac(algs.macSC);
  // An AEAD cipher authenticates by itself, so its MAC may be null here, and its MAC key below is
  // derived with length 0.
  if (!cs || !sc || (!cs->aead && !mcs) || (!sc->aead && !msc)) return protocolError("unsupported cipher or MAC");
  const auto& k = run.sharedSecret();
  const auto hash = method->hash;
  // The letters are those of RFC 4253 §7.2: A, C and E make the client-to-server IV, key and MAC
  // key, and B, D and F the server-to-client ones.
  KV_ASSIGN_OR_RETURN(auto ivCS, deriveKey(hash, k, h, 'A', sessionId_, cs->ivSize));
  KV_ASSIGN_OR_RETURN(auto ivSC, deriveKey(hash, k, h, 'B', sessionId_, sc->ivSize));
  KV_ASSIGN_OR_RETURN(auto keyCS, deriveKey(hash, k, h, 'C', sessionId_, cs->keySize));
  KV_ASSIGN_OR_RETURN(auto keySC, deriveKey(hash, k, h, 'D', sessionId_, sc->keySize));
  KV_ASSIGN_OR_RETURN(auto macCS, deriveKey(hash, k, h, 'E', sessionId_, cs->aead ? 0 : mcs->keySize));
  KV_ASSIGN_OR_RETURN(auto macSC, deriveKey(hash, k, h, 'F', sessionId_, sc->aead ? 0 : msc->keySize));
  KV_ASSIGN_OR_RETURN(auto writeCipher, newPacketCipher(algs.cipherCS, algs.macCS, true, keyCS, ivCS, macCS));
  KV_ASSIGN_OR_RETURN(auto readCipher, newPacketCipher(algs.cipherSC, algs.macSC, false, keySC, ivSC, macSC));

  {
    std::lock_guard lk(wmu_);
    const uint8_t newKeys = kMsgNewKeys;
    // NEWKEYS is the last packet under the old cipher. The lock is held until the new one is set
    // and the queue sent, so no other thread's message can come between.
    KV_TRY(writeLocked({&newKeys, 1}));
    conn_.setWriteCipher(std::move(writeCipher));
    if (strict_) conn_.resetWriteSeq();
    kexPending_ = false;
    Error err;
    // The reader's queued messages go out under the new keys and ahead of the waiting writers,
    // which need the lock. At the first error the rest is dropped.
    while (!queued_.empty() && !err) {
      err = writeLocked(queued_.front());
      queued_.pop_front();
    }
    queued_.clear();
    queuedBytes_ = 0;
    kexStartWrite_ = conn_.bytesWritten();
    kexTime_ = std::chrono::steady_clock::now();
    wcv_.notify_all();
    KV_TRY(err);
  }
  // The server's NEWKEYS still comes under the old read cipher, so the new one is set only after
  // it. Each direction switches on its own.
  KV_ASSIGN_OR_RETURN(auto nk, readKexPacket());
  if (nk.size() != 1 || nk[0] != kMsgNewKeys) return protocolError("expected NEWKEYS");
  conn_.setReadCipher(std::move(readCipher));
  if (strict_) conn_.resetReadSeq();
  kexStartRead_ = conn_.bytesRead();
  algorithms_ = algs;
  {
    std::lock_guard lk(wmu_);  // sendKexInitLocked reads it on any thread
    firstKex_ = false;
  }
  kexCount_++;
  return {};
}

Result<wire::View> Transport::readMessage() {
  while (true) {
    KV_ASSIGN_OR_RETURN(auto p, conn_.readPacket());
    if (p.empty()) return protocolError("empty packet");
    if (conn_.bytesRead() - kexStartRead_ >= config_.rekeyBytes) {
      // With rekeyBytes 1000 and a start of 5000, the request goes out at 6000; if no exchange has
      // completed by 7000, it is tried again, which does nothing while one is pending.
      kexStartRead_ = conn_.bytesRead();  // ask once per threshold
      KV_TRY(requestKeyExchange());
    }
    switch (p[0]) {
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
      case kMsgExtInfo:
        continue;
      case kMsgDisconnect: {
        peerDisconnected_ = true;
        auto d = MsgDisconnect::decode(p);
        return Error("ssh: disconnected by the server" + (d ? ": " + d->description : std::string()));
      }
      case kMsgKexInit:
        if (auto err = runKex(p)) return err.wrap("ssh: key re-exchange");
        continue;
      default:
        // By their RFC numbers, 6 (SERVICE_ACCEPT) and everything from 50 up pass to the caller,
        // while 5 or a NEWKEYS (21) outside an exchange ends the connection's reading with an
        // error.
        if (p[0] < kMsgServiceAccept || (p[0] > kMsgExtInfo && p[0] < kMsgUserauthRequest))
          return protocolError("unexpected transport message " + std::to_string(p[0]));
        return p;
    }
  }
}

}  // namespace kv::ssh
