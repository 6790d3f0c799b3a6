#include "client/transport.h"

#include <chrono>
#include <cstdlib>

#include "client/connection_error_hints.h"
#include "share/conn_ws/ws_conn.h"

namespace kivet {

kv::Duration DialTimeout() {
  static const kv::Duration timeout = [] {
    const char* v = std::getenv("KIVET_TEST_DIAL_TIMEOUT");
    if (v && *v) {
      if (auto d = kv::ParseDuration(v); d.ok() && d.value() > kv::Duration::zero()) return d.value();
    }
    return kWsHandshakeTimeout;
  }();
  return timeout;
}

kv::Result<sshClientConnection> connect(const std::string& server, const kv::ssh::ClientConfig& sshConfig,
                                        const Config& cfg, const Logger& logger) {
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
  opts.logger = logger;
  auto ws = DialWebSocket(opts);
  if (!ws) return ConnectionErrorHints(server, logger, ws.error());

  logger.Debugf("Handshaking...");
  std::shared_ptr<WsConn> stream = ws.value();
  std::string remote = stream->remoteAddr();
  auto conn = kv::ssh::Connect(stream, sshConfig, url->host, "");
  if (!conn) {
    if (conn.error().text().find("unable to authenticate") != std::string::npos) {
      logger.Errorf("Authentication failed");
    }
    return conn.error();
  }
  return sshClientConnection{conn.value(), remote};
}

}  // namespace kivet
