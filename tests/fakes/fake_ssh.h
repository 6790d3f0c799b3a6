// In-process stand-ins for the SSH connection and the server's global requests, for unit
// tests of the agent's logic. The test plays the server through the responder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/ssh/ssh.h"
#include "lib/sync/chan.h"
#include "lib/sync/context.h"
#include "tests/fakes/log_capture.h"

namespace kivet::testing {

using kv::ssh::Bytes;

// Plays an SSH connection in memory, so agent logic runs without a network. What the code under
// test sends is recorded under a mutex and then answered on the caller's own thread by the
// responder; server requests and new channels come the other way, through two queues that the test
// can fill. Both directions share one end state, an error and a context: ending the connection
// stores the error, closes the queues and then cancels the context, which releases waiters and a
// responder blocked on it. Answers to server requests land in a queue held jointly with the test.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct SentRequest {
  std::string type;
  bool wantReply;
  std::string payload;
};

class FakeConnection : public kv::ssh::Connection {
 public:
  // Answers the agent's requests; may block on ended() to play a server that never answers.
  using Responder = std::function<kv::Result<kv::ssh::GlobalReply>(FakeConnection&, const SentRequest&)>;

  explicit FakeConnection(Responder r = nullptr) : responder_(std::move(r)) {}
  ~FakeConnection() override { (void)close(); }

  // The request is recorded before the end check, so one sent on an ended connection still shows
  // up in sent(). The responder runs without mu_ held and may therefore call sent() or end() on
  // the connection it is given.
  kv::Result<kv::ssh::GlobalReply> sendRequest(const std::string& type, bool wantReply, const Bytes& payload) override {
    SentRequest req{type, wantReply, S(payload)};
    {
      std::lock_guard lk(mu_);
      sent_.push_back(req);
    }
    if (ended_->done()) return kv::Error("ssh: connection " + std::string(kv::Error::Closed().text()));
    if (!wantReply) return kv::ssh::GlobalReply{};
    // With no responder set, a request that wants a reply gets true and an empty payload.
    if (!responder_) return kv::ssh::GlobalReply{true, {}};
    auto r = responder_(*this, req);
    // Checked again because the responder may have blocked until the end or caused it; its answer
    // is then dropped and the caller sees the closed connection.
    if (ended_->done()) return kv::Error("ssh: connection " + std::string(kv::Error::Closed().text()));
    return r;
  }
  kv::Chan<std::shared_ptr<kv::ssh::GlobalRequest>>& globalRequests() override { return requests_; }
  kv::Chan<std::shared_ptr<kv::ssh::NewChannel>>& newChannels() override { return channels_; }
  kv::Result<std::shared_ptr<kv::ssh::Channel>> openChannel(const std::string&, const Bytes&) override {
    return kv::Error("not supported by the fake");
  }
  // endErr_ is stored before ended_ is cancelled, so it is already in place when the wait returns.
  // An empty error means a clean disconnect.
  kv::Error wait() override {
    ended_->wait();
    std::lock_guard lk(mu_);
    return endErr_;
  }
  // Goes through end(), so closing after the server has ended the connection keeps the server's
  // error for wait().
  kv::Error close() override {
    end(kv::Error("read tcp 127.0.0.1:1->127.0.0.1:2: use of closed network connection", kv::ErrorKind::kClosed));
    return {};
  }
  const std::string& serverVersion() const override { return version_; }
  const Bytes& sessionId() const override { return sessionId_; }
  kv::Error rekey() override { return {}; }
  uint64_t keyExchanges() const override { return 1; }

  // The server side ends the connection with err (empty: a clean disconnect).
  void end(kv::Error err) {
    {
      std::lock_guard lk(mu_);
      if (ended_->done()) return;
      endErr_ = std::move(err);
    }
    // The queues close before the context is cancelled, so code woken by ended() finds them closed
    // already.
    requests_.close();
    channels_.close();
    ended_->cancel();
  }
  bool closed() const { return ended_->done(); }
  const kv::ContextPtr& ended() const { return ended_; }
  // Returns a copy, so callers can walk it without the lock while requests still arrive.
  std::vector<SentRequest> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  size_t countSent(const std::string& type) const {
    size_t n = 0;
    for (const auto& s : sent()) n += s.type == type;
    return n;
  }

 private:
  Responder responder_;
  kv::Chan<std::shared_ptr<kv::ssh::GlobalRequest>> requests_{64};
  kv::Chan<std::shared_ptr<kv::ssh::NewChannel>> channels_{64};
  const kv::ContextPtr ended_ = kv::Context::WithCancel(kv::Context::Background());
  mutable std::mutex mu_;
  kv::Error endErr_;               // guarded by mu_
  std::vector<SentRequest> sent_;  // guarded by mu_
  std::string version_ = "SSH-2.0-fake";
  Bytes sessionId_;
};

struct Reply {
  bool ok;
  std::string payload;
};

// A request from the server; its reply goes to replies().
class FakeGlobalRequest : public kv::ssh::GlobalRequest {
 public:
  FakeGlobalRequest(std::string type, bool wantReply, std::string payload, std::shared_ptr<kv::Chan<Reply>> replies)
      : type_(std::move(type)), wantReply_(wantReply), payload_(B(payload)), replies_(std::move(replies)) {}
  const std::string& type() const override { return type_; }
  bool wantReply() const override { return wantReply_; }
  const Bytes& payload() const override { return payload_; }
  // A request that wants no reply leaves replies_ untouched, so that pointer may be null when
  // wantReply is false.
  kv::Error reply(bool ok, const Bytes& payload) override {
    if (!wantReply_) return {};
    replies_->trySend(Reply{ok, S(payload)});
    return {};
  }

 private:
  std::string type_;
  bool wantReply_;
  Bytes payload_;
  std::shared_ptr<kv::Chan<Reply>> replies_;
};


}  // namespace kivet::testing
