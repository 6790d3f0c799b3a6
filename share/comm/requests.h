// The agent's side of SSH global requests: the reply convention for requests the server sends,
// and the timed, retried sending of the agent's own requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/ssh/ssh.h"
#include "lib/sync/context.h"
#include "share/json.h"
#include "share/logger/logger.h"

namespace kivet {

using Bytes = kv::ssh::Bytes;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A request that got no reply in time. Its text is the wrapped error's text; callers test
// the kind (err.is(kv::ErrorKind::kTimeout)), which survives further wrapping.
kv::Error TimeoutError(const kv::Error& inner);

// Failure reply carrying the error's text. Does nothing unless the server wants a reply.
void ReplyError(const Logger& logger, kv::ssh::GlobalRequest& req, const kv::Error& err);
// Success reply carrying the JSON encoding of value ("null" for a record-less answer).
void ReplySuccessJSON(const Logger& logger, kv::ssh::GlobalRequest& req, const Json& value);

// What the sending task hands to the waiting caller.
struct requestResponse {
  bool ok = false;
  Bytes response;
  kv::Error err;
};

// Sends a global request and waits for its reply, at most timeout. On expiry the result is
// a TimeoutError around "conn.SendRequest(<name>), timeout <timeout> exceeded"; the reply
// that may still come is dropped. The sending task may outlive the call until the server
// answers or the connection ends. ctx does not shorten the wait.
requestResponse SendRequestWithTimeout(const kv::ContextPtr& ctx, const std::shared_ptr<kv::ssh::Connection>& conn,
                                       const std::string& name, bool wantReply, kv::Duration timeout,
                                       const Logger& logger, const Bytes& payload);

// The result of one attempt of an own request.
struct sendResponse {
  bool replyOk = false;
  Bytes respBytes;
  kv::Duration rtt{0};  // set by the ping only
};
struct SendResult {
  sendResponse resp;
  kv::Error err;
};

// A "ping" with reply wanted; rtt is the time the attempt took, also on failure.
SendResult PingConnectionWithTimeout(const kv::ContextPtr& ctx, const std::shared_ptr<kv::ssh::Connection>& conn,
                                     kv::Duration timeout, const Logger& logger);

// The pauses between attempts: (n-1)^2 * base plus a random whole number of milliseconds
// below jitter. sleep performs a pause; by default an uninterruptible wait.
struct RetryPauses {
  kv::Duration jitter = std::chrono::milliseconds(500);
  std::function<void(kv::Duration)> sleep;
};

// Up to three attempts of op; a further attempt only when canRetry accepts the error.
// Returns the last attempt's result and error.
SendResult WithRetry(const std::function<SendResult()>& op, const std::function<bool(const kv::Error&)>& canRetry,
                     kv::Duration base, const std::string& name, const Logger& logger,
                     const RetryPauses& pauses = {});

// The agent's retry test: the error's text mentions "timeout".
bool CanRetry(const kv::Error& err);

}  // namespace kivet
