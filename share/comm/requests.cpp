/*
 * Turns request outcomes into replies, and sends the agent's own requests with a time limit.
 * SendRequestWithTimeout hands the blocking send to a task in OutlivingTasks::Shared() and waits
 * on a one-slot channel; the task shares ownership of what it uses, so it can finish after the
 * caller has left. PingConnectionWithTimeout measures such a send. WithRetry repeats an operation
 * while its error passes the given test, which CanRetry bases on the error kind that TimeoutError
 * sets.
 */
#include "share/comm/requests.h"

#include "lib/base/format.h"
#include "lib/sync/chan.h"
#include "share/comm/outliving_tasks.h"
#include "share/random/random.h"

namespace kivet {

kv::Error TimeoutError(const kv::Error& inner) { return inner.rewrap(inner.text(), kv::ErrorKind::kTimeout); }

void ReplyError(const Logger& logger, kv::ssh::GlobalRequest& req, const kv::Error& err) {
  if (!req.wantReply()) return;
  // A failed reply is only logged, since the caller gets no result to act on.
  if (auto e = req.reply(false, ToBytes(err.text()))) logger.Errorf("Failed to reply an error response: %v", e);
}

void ReplySuccessJSON(const Logger& logger, kv::ssh::GlobalRequest& req, const Json& value) {
  if (!req.wantReply()) return;
  // Encoding a Json value cannot fail: invalid UTF-8 is replaced, not refused.
  if (auto e = req.reply(true, ToBytes(MarshalJSON(value)))) {
    logger.Errorf("Failed to reply a success response %s: %v", value.type_name(), e);
  }
}

requestResponse SendRequestWithTimeout(const kv::ContextPtr& ctx, const std::shared_ptr<kv::ssh::Connection>& conn,
                                       const std::string& name, bool wantReply, kv::Duration timeout,
                                       const Logger& logger, const Bytes& payload) {
  if (!conn) return {false, {}, kv::Error("cannot send request when conn is nil")};
  // Ends when the caller stops waiting. Not derived from ctx: a cancelled run token must not
  // turn a reply that did arrive into a timeout.
  (void)ctx;
  auto sendCtx = kv::Context::WithCancel(kv::Context::Background());
  // One slot lets the task store its result without a receiver. A result stored just as the wait
  // expires is freed with the channel.
  auto result = std::make_shared<kv::Chan<requestResponse>>(1);
  OutlivingTasks::Shared().Go([conn, sendCtx, result, name, wantReply, payload, logger] {
    auto r = conn->sendRequest(name, wantReply, payload);
    // Reached once the send has returned, so cancelling sendCtx does not interrupt the send; it
    // only makes the task discard the result.
    if (sendCtx->done()) {
      logger.Debugf("send canceled");
      return;
    }
    requestResponse resp;
    if (r.ok()) {
      resp.ok = r->ok;
      resp.response = std::move(r->payload);
    } else {
      resp.err = r.error();
    }
    result->trySend(std::move(resp));
  });
  auto got = result->recvFor(timeout);
  sendCtx->cancel();
  if (got) return std::move(*got);
  return {false, {}, TimeoutError(kv::Errorf("conn.SendRequest(%s), timeout %s exceeded", name, timeout))};
}

SendResult PingConnectionWithTimeout(const kv::ContextPtr& ctx, const std::shared_ptr<kv::ssh::Connection>& conn,
                                     kv::Duration timeout, const Logger& logger) {
  auto start = kv::Clock::now();
  auto r = SendRequestWithTimeout(ctx, conn, "ping", true, timeout, logger, {});
  // A negative reply shows up as replyOk false with an empty err, so WithRetry does not repeat it.
  return {{r.ok, std::move(r.response), kv::Clock::now() - start}, r.err};
}

SendResult WithRetry(const std::function<SendResult()>& op, const std::function<bool(const kv::Error&)>& canRetry,
                     kv::Duration base, const std::string& name, const Logger& logger, const RetryPauses& pauses) {
  constexpr int kAttempts = 3;
  SendResult last;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n >= 2) {
      auto jitterMs = std::chrono::duration_cast<std::chrono::milliseconds>(pauses.jitter).count();
      // With a base of 100 ms the pause is 100 ms before attempt 2 and 400 ms before attempt 3,
      // plus the jitter. A jitter below one millisecond is cut to 0 and adds nothing.
      kv::Duration pause = base * ((n - 1) * (n - 1)) +
                           std::chrono::milliseconds(jitterMs > 0 ? RandomInt(jitterMs) : 0);
      logger.Debugf("%s: attempt %d failed. will sleep for: %0.2f seconds", name, n - 1,
                    std::chrono::duration<double>(pause).count());
      if (pauses.sleep) {
        pauses.sleep(pause);
      } else {
        (void)kv::Context::Background()->sleep(pause);
      }
    }
    last = op();
    // Only err decides success here; replyOk is left for the caller to judge.
    if (!last.err) return last;
    logger.Debugf("%s: attempt %d err = %+v\n", name, n, last.err);
    if (!canRetry(last.err)) {
      logger.Debugf("%s: attempt %d non-retryable err %v", name, n, last.err);
      return last;
    }
  }
  return last;
}

// Retried: a request that got no reply in time, and a stream deadline that passed.
bool CanRetry(const kv::Error& err) { return err.is(kv::ErrorKind::kTimeout) || err.is(kv::ErrorKind::kDeadline); }

}  // namespace kivet
