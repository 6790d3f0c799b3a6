// The connection loop and what keeps it alive: back-off, fallback servers, switch-back and
// the keep-alive pings.
#include <exception>

#include "client/client.h"
#include "lib/base/format.h"
#include "share/random/random.h"
#include "share/stats.h"

namespace kivet {

namespace {

// An end of the connection that calls for an immediate new attempt.
bool isCleanEnd(const kv::Error& err) {
  return !err || err.is(kv::ErrorKind::kEOF) || err.is(kv::ErrorKind::kClosed);
}


// Runs fn in a task that logs instead of letting an exception end the process.
template <class F>
std::jthread task(const Logger& logger, F fn) {
  return std::jthread([logger, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logger.Errorf("task ended by exception: %s", e.what());
    } catch (...) {
      logger.Errorf("task ended by an unknown exception");
    }
  });
}

// Refuses every channel; the stream handler of builds without tunnels.
void refuseChannels(const kv::ContextPtr&, const sshClientConnection& conn) {
  while (auto ch = conn.Channels().recv()) {
    (void)(*ch)->reject(kv::ssh::RejectReason::kProhibited, "tunnels are not available in this build");
  }
}

}  // namespace

void Client::connectionLoop(const kv::ContextPtr& ctx, bool delay) {
  kv::Chan<sshClientConnection> switchback(1);
  Backoff backoff(timing_.backoffMin, timing_.backoffMax);
  kv::Error lastErr;
  while (isRunning()) {
    if (lastErr) {
      if (handleConnectionError(backoff, lastErr)) break;
      lastErr = {};
      if (!isRunning()) break;  // closed during the back-off wait
    }
    Debugf("conn loop attempt = %d", backoff.Attempt() + 1);
    // Whatever a pass throws is a failed attempt like any other: the loop backs off and goes on.
    try {
      lastErr = attemptPass(ctx, delay, switchback, backoff);
    } catch (const std::exception& e) {
      lastErr = kv::Errorf("connection attempt ended by exception: %s", e.what());
    } catch (...) {
      lastErr = kv::Error("connection attempt ended by an unknown exception");
    }
  }
  // A main-server connection handed over just before the end would stay open otherwise.
  switchback.close();
  while (auto left = switchback.tryRecv()) (void)left->Connection->close();
  runningc_.close();
  Infof("connectionLoop finished");
}

kv::Error Client::attemptPass(const kv::ContextPtr& ctx, bool delay, kv::Chan<sshClientConnection>& switchback,
                              Backoff& backoff) {
  if (ctx->done()) return ctx->err();
  if (auto waiting = switchback.tryRecv()) return servePass(ctx, *waiting, true, delay, switchback, backoff);
  auto r = connectToMainOrFallback(ctx);
  if (!r) return r.error();
  return servePass(ctx, r->first, r->second, delay, switchback, backoff);
}

kv::Error Client::servePass(const kv::ContextPtr& ctx, const sshClientConnection& conn, bool isMain, bool delay,
                            kv::Chan<sshClientConnection>& switchback, Backoff& backoff) {
  auto connCtx = kv::Context::WithCancel(ctx);
  // Close ends a connection that is still registering too; it is not current yet.
  kv::ScopedCallback closeOnClose(closed_, [conn] { (void)conn.Connection->close(); });
  // Every way out ends the connection's tasks: its queues close with the connection.
  struct Ending {
    const sshClientConnection& conn;
    const kv::ContextPtr& connCtx;
    std::jthread requests, streams, switchBack;
    ~Ending() {
      connCtx->cancel();
      (void)conn.Connection->close();
    }  // then the tasks are joined, in reverse order of declaration
  } ending{conn, connCtx, {}, {}, {}};

  ending.requests = task(logger_, [this, ctx, conn] { handleSSHRequests(ctx, conn); });
  StreamHandler streams = options_.streamHandler ? options_.streamHandler : refuseChannels;
  ending.streams = task(logger_, [ctx, conn, streams] { streams(ctx, conn); });
  if (!isMain) {
    ending.switchBack =
        task(logger_, [this, connCtx, &switchback, conn] { handleServerSwitchBack(connCtx, switchback, conn); });
  }

  if (delay) {
    auto wait = RandomWhole(timing_.registrationDelay, std::chrono::milliseconds(1));
    Debugf("waiting for %d milliseconds before sending connection request", wait / std::chrono::milliseconds(1));
    pause(wait);
  }

  {
    std::unique_lock lk(mu_);
    registering_ = conn;
  }
  // The server's put_capabilities may start these two the moment it has the registration, before
  // this thread gets on; their first report must find the connection.
  ipAddressesFetcher_->SetConn(conn.Connection);
  monitor_->SetConn(conn.Connection);
  if (auto err = sendConnectionRequest(ctx, conn, timing_.retryBase)) {
    setConn(std::nullopt);
    monitor_->Stop();
    ipAddressesFetcher_->Stop();
    connCtx->cancel();
    return err;
  }
  backoff.Reset();
  setConn(conn);
  updates_->SetConn(conn.Connection);

  kv::Error waitErr;
  {
    kv::ScopedCallback closeOnCancel(ctx, [this] {
      (void)CloseConnection();
      Infof("connection closed by ctx.Done");
    });
    waitErr = conn.Connection->wait();
  }
  Infof("connection wait stopped");
  setConn(std::nullopt);
  monitor_->Stop();
  updates_->Stop();
  ipAddressesFetcher_->Stop();
  connCtx->cancel();

  kv::Error result = isCleanEnd(waitErr) ? kv::Error() : waitErr;
  Infof("Disconnected\n");
  return result;
}

bool Client::handleConnectionError(Backoff& backoff, const kv::Error& err) {
  uint64_t attempt = backoff.Attempt();
  showConnectionError(err, attempt);
  int64_t maxRetries = cfg().Connection.MaxRetryCount;
  if (maxRetries >= 0 && attempt >= static_cast<uint64_t>(maxRetries)) {
    Errorf("connection error: max retries exceeded");
    return true;
  }
  kv::Duration wait = backoff.Duration();
  if (err.is(kv::ErrorKind::kTimeout)) {
    Debugf("reseting backoff timer");
    backoff.Reset();
    ReseedRandom();
    wait = RandomWhole(timing_.timeoutWait, std::chrono::seconds(1));
  }
  std::string msg = kv::Sprintf("Retrying in %s...", wait);
  Infof("%s", msg);
  watchdog_->Ping("reconnecting", msg);
  pause(wait);
  return false;
}

void Client::showConnectionError(const kv::Error& err, uint64_t attempt) {
  if (err.is(kv::ErrorKind::kCanceled)) {
    Infof("connection error: context canceled");
    return;
  }
  std::string text = kv::Sprintf("connection error: %s", err);
  if (attempt > 0) {
    int64_t limit = cfg().Connection.MaxRetryCount;
    text += kv::Sprintf(" (attempt: %d of %s)", attempt, limit < 0 ? std::string("infinite") : std::to_string(limit));
  }
  Errorf("%s", text);
  if (text.find("previous session was not properly closed") != std::string::npos) {
    Infof(
        "Server will clean up orphaned sessions within its {check_clients_connection_interval} automatically.");
  }
}

kv::Result<sshClientConnection> Client::connectOnce(const kv::ContextPtr& ctx, const std::string& server) {
  // Close ends an attempt in any phase, as the run token's end does.
  auto attempt = kv::Context::WithCancel(ctx);
  kv::ScopedCancel end(attempt);
  kv::ScopedCallback onClose(closed_, [attempt] { attempt->cancel(); });
  return options_.connector(attempt, server, sshConfig_);
}

kv::Result<std::pair<sshClientConnection, bool>> Client::connectToMainOrFallback(const kv::ContextPtr& ctx) {
  std::vector<std::string> candidates{cfg().Client.Server};
  for (const auto& s : Items(cfg().Client.FallbackServers)) candidates.push_back(s);
  kv::Error last;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto r = connectOnce(ctx, candidates[i]);
    if (r) return std::make_pair(std::move(r.value()), i == 0);
    last = r.error();
    if (ctx->done() || !isRunning()) break;
  }
  return last;
}

void Client::handleServerSwitchBack(const kv::ContextPtr& connCtx, kv::Chan<sshClientConnection>& switchback,
                                    const sshClientConnection& fallback) {
  while (true) {
    if (connCtx->sleep(cfg().Client.ServerSwitchbackInterval)) return;
    // Under the fallback connection's token: its end stops the probe in any phase.
    auto r = connectOnce(connCtx, cfg().Client.Server);
    if (!r) {
      if (connCtx->done()) return;
      Errorf("Switchback failed: %v", r.error());
      continue;
    }
    Infof("Connected to main server, switching back.");
    if (!switchback.send(r.value(), connCtx)) (void)r->Connection->close();
    (void)fallback.Connection->close();
    return;
  }
}

void Client::keepAliveLoop(const kv::ContextPtr& ctx) {
  const auto& c = cfg().Connection;
  try {
    while (isRunning()) {
      if (enabled(LogLevel::kDebug)) Debugf("%s", MemorySummary());
      pause(c.KeepAlive + RandomWhole(timing_.keepAliveJitter, std::chrono::milliseconds(1)));
      if (!isRunning()) break;
      auto conn = getConn();
      if (!conn) continue;
      auto res = WithRetry(
          [&] { return PingConnectionWithTimeout(ctx, conn->Connection, c.KeepAliveTimeout, logger_); }, CanRetry,
          timing_.retryBase, "ping", logger_, RetryPauses{timing_.retryJitter, [this](kv::Duration d) { pause(d); }});
      if (res.err || !res.resp.replyOk) {
        Errorf("Failed to send keepalive (client to server ping): %s", res.err.text());
        (void)conn->Connection->close();
        continue;
      }
      std::string text = kv::Sprintf("ping to %s succeeded within %s", conn->RemoteAddr, res.resp.rtt);
      Debugf("%s", text);
      watchdog_->Ping("connected", text);
    }
  } catch (const std::exception& e) {
    Errorf("keep-alive ended by exception: %s", e.what());
  }
  Debugf("keepAliveLoop finished");
}

}  // namespace kivet
