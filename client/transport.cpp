/*
 * Connects to the server in two steps: a WebSocket dial, through a proxy if one is set, then an
 * SSH handshake over the resulting stream. Each step gets its own full bound from DialTimeout, so
 * the two together can last about twice that long.
 */
#include "client/transport.h"

#include <chrono>
#include <cstdlib>

#include "client/connection_error_hints.h"
#include "lib/base/format.h"
#include "share/conn_ws/ws_conn.h"

namespace kivet {

kv::Duration DialTimeout() {
  // Worked out on the first call and kept for the life of the process, so later changes of the
  // variable have no effect. Unset, empty, unparsable, zero and negative values fall back to
  // kWsHandshakeTimeout.
  static const kv::Duration timeout = [] {
    const char* v = std::getenv("KIVET_TEST_DIAL_TIMEOUT");
    if (v && *v) {
      if (auto d = kv::ParseDuration(v); d.ok() && d.value() > kv::Duration::zero()) return d.value();
    }
    return kWsHandshakeTimeout;
  }();
  return timeout;
}

kv::Result<sshClientConnection> connect(const kv::ContextPtr& ctx, const std::string& server,
                                        const kv::ssh::ClientConfig& sshConfig, const Config& cfg,
                                        const Logger& logger) {
  const auto& proxy = cfg.Client.ProxyURL;
  logger.Infof("Trying to connect to %s%s ...\n", server, proxy ? " via " + proxy->Redacted() : std::string());
  const kv::Duration timeout = DialTimeout();
  logger.Infof("Will wait up to %0.2f seconds for the server to respond",
               std::chrono::duration<double>(timeout).count());

  auto url = kv::ParseURL(server);
  if (!url) return url.error();
  DialOptions opts;
  opts.server = url.value();
  if (cfg.Connection.HTTPHeaders) opts.headers = *cfg.Connection.HTTPHeaders;
  opts.proxy = proxy;
  opts.bindInterface = cfg.Client.BindInterface;
  opts.handshakeTimeout = timeout;
  opts.ctx = ctx;
  opts.logger = logger;
  auto ws = DialWebSocket(opts);
  if (!ws) {
    // A cancelled dial is returned as it is, without going through the connection hints.
    if (ws.error().is(kv::ErrorKind::kCanceled)) return ws.error();
    return ConnectionErrorHints(server, logger, ws.error(), ctx);
  }

  logger.Debugf("Handshaking...");
  std::shared_ptr<WsConn> stream = ws.value();
  std::string remote = stream->remoteAddr();
  // A server that accepted the upgrade may still go silent in any SSH phase: the handshake as
  // a whole gets the dial's bound.
  auto handshakeCtx = kv::Context::WithTimeout(ctx ? ctx : kv::Context::Background(), timeout);
  kv::ScopedCancel endHandshake(handshakeCtx);
  // The host-key check learns which server address it vouches for.
  auto conn = kv::ssh::Connect(stream, sshConfig, handshakeCtx, server, "");
  if (!conn) {
    const kv::Error& err = conn.error();
    if (err.is(kv::ErrorKind::kAuth)) logger.Errorf("Authentication failed");
    // Only the handshake's own bound is reworded. If the caller's ctx is done too, the deadline
    // may be the caller's, so the error passes unchanged.
    if (err.is(kv::ErrorKind::kDeadline) && !(ctx && ctx->done())) {
      return err.rewrap(kv::Sprintf("ssh: handshake with %s did not finish within %s", server, timeout),
                        kv::ErrorKind::kDeadline);
    }
    return err;
  }
  return sshClientConnection{conn.value(), remote};
}

}  // namespace kivet
