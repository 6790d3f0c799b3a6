// The agent object: keeps one registered SSH connection with the server for as long as it
// runs, answers the server's requests on it, reconnects with back-off, moves between the main
// and the fallback servers, and pings the server to notice a dead connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "client/backoff.h"
#include "client/host_facts.h"
#include "client/ip_addresses/fetcher.h"
#include "client/monitoring/monitor.h"
#include "client/ssh_client_connection.h"
#include "client/updates/updates.h"
#include "client/watchdog.h"
#include "lib/base/duration.h"
#include "lib/sync/chan.h"
#include "lib/sync/context.h"
#include "share/clientconfig/config.h"
#include "share/comm/requests.h"
#include "share/json.h"
#include "share/logger/logger.h"

namespace kivet {

// The pauses and limits of the connection code. Product() holds the agent's values; the
// environment variable KIVET_TEST_FAST=1 (test-only, read once) selects Fast(), which
// divides the random pauses and the back-off by a thousand so end-to-end suites stay quick.
struct ClientTiming {
  kv::Duration registrationDelay;      // random pause before registration: [0, this) in whole ms
  kv::Duration requestTimeout;         // per "new_connection" send
  kv::Duration retryBase;              // WithRetry base of registration and keep-alive
  kv::Duration retryJitter;            // WithRetry random part: [0, this) in whole ms
  kv::Duration reconnectWait;          // after a refusal that asks to reconnect later ...
  kv::Duration reconnectJitter;        // ... plus [0, this) in whole seconds
  kv::Duration backoffMin, backoffMax;
  kv::Duration timeoutWait;            // after a TimeoutError: [0, this) in whole seconds, at least 1 s
  kv::Duration keepAliveJitter;        // added to the keep-alive interval: [0, this) in whole ms
  kv::Duration udpIdleTimeout;         // a UDP tunnel peer silent this long loses its socket ...
  kv::Duration udpPollInterval;        // ... noticed within this
  kv::Duration ipRefreshUnit;          // one minute of "ip_refresh_min"

  static ClientTiming Product();
  static ClientTiming Fast();
  static const ClientTiming& FromEnvironment();
};

// A random whole number of units in [0, bound / unit); test timings shorter than one unit
// are drawn in whole milliseconds instead.
kv::Duration RandomWhole(kv::Duration bound, kv::Duration unit);

// A handler of a server request: run token, the connection it came on, the payload. Its value
// becomes the success reply's JSON, its error the failure reply's text.
using RequestHandler =
    std::function<kv::Result<Json>(const kv::ContextPtr& ctx, const sshClientConnection& conn, const Bytes& payload)>;

// Drains the connection's channel-open requests until the queue closes (tunnels).
using StreamHandler = std::function<void(const kv::ContextPtr& ctx, const sshClientConnection& conn)>;

struct ClientOptions {
  Connector connector;                     // required
  std::shared_ptr<HostFacts> hostFacts;    // none: every fact unknown
  // The fingerprint check of the handshake, copied into the SSH settings.
  std::function<kv::Error(const std::string&, const std::string&, const Bytes&)> hostKeyCallback;
  StreamHandler streamHandler;             // none: every channel is refused
  std::optional<ClientTiming> timing;      // none: FromEnvironment()
  std::shared_ptr<system::SysInfo> sysInfo = nullptr;  // none: the monitor's CPU, memory and IO figures stay 0
};

// Payload of put_capabilities.
struct Capabilities {
  std::string ServerVersion;
  int64_t MonitoringVersion = 0;
  int64_t IPAddressesVersion = 0;
};

// Owns its logger and offers the logger's operations itself, as the rest of the agent expects of
// the client; code that needs a Logger takes logger().
class Client {
 public:
  // Errors: "failed to create initial session id: %s", "failed to create watchdog: %s".
  static kv::Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<ClientConfigHolder> holder,
                                                       ClientOptions options);
  // Closes, then joins every task of the client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  kv::Error Run(const kv::ContextPtr& ctx);
  // Starts the keep-alive (when configured), the connection loop and the update reporter.
  kv::Error Start(const kv::ContextPtr& ctx);
  // Until the connection loop ended (success) or ctx ends (its error).
  kv::Error Wait(const kv::ContextPtr& ctx);
  // Stops the loops, closes the watchdog socket and the current connection. Pending pauses
  // of the loops end at once, so Wait returns soon after.
  kv::Error Close();
  kv::Error CloseConnection();

  // Adds or replaces the handler of a request name; before Start.
  void RegisterRequestHandler(const std::string& name, RequestHandler handler);

  const std::string SessionID;

  const Logger& logger() const { return logger_; }
  template <class... A>
  void Logf(LogLevel level, std::string_view format, const A&... args) const {
    logger_.Logf(level, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    logger_.Errorf(format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    logger_.Infof(format, args...);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    logger_.Debugf(format, args...);
  }
  template <class... A>
  Logger Fork(std::string_view format, const A&... args) const {
    return logger_.Fork(format, args...);
  }
  const std::string& Prefix() const { return logger_.Prefix(); }
  bool enabled(LogLevel l) const { return logger_.enabled(l); }

  const std::shared_ptr<ClientConfigHolder>& configHolder() const { return configHolder_; }
  const kv::ssh::ClientConfig& sshConfig() const { return sshConfig_; }
  Watchdog& watchdog() { return *watchdog_; }
  Monitor& monitor() { return *monitor_; }
  Updates& updates() { return *updates_; }
  Fetcher& ipAddressesFetcher() { return *ipAddressesFetcher_; }
  std::optional<Capabilities> serverCapabilities() const;
  // Tags and labels as they are now (update_client_metadata may replace them), taken together.
  std::pair<StringList, StringMap> attributes() const;
  std::optional<sshClientConnection> getConn() const;
  // The current connection, else the one still registering: a job that the server starts right
  // after its registration reply can end before the connection becomes current.
  std::optional<sshClientConnection> jobConn() const;

 private:
  Client(std::string sessionID, Logger logger, std::shared_ptr<ClientConfigHolder> holder, ClientOptions options);

  void setConn(std::optional<sshClientConnection> conn);
  bool isRunning() const;
  void stopRunning();
  const Config& cfg() const { return configHolder_->config(); }

  // Connection loop (connection_loop.cpp).
  void connectionLoop(const kv::ContextPtr& ctx, bool delay);
  kv::Error servePass(const kv::ContextPtr& ctx, const sshClientConnection& conn, bool isMain, bool delay,
                      kv::Chan<sshClientConnection>& switchback, Backoff& backoff);
  bool handleConnectionError(Backoff& backoff, const kv::Error& err);
  void showConnectionError(const kv::Error& err, uint64_t attempt);
  kv::Error attemptPass(const kv::ContextPtr& ctx, bool delay, kv::Chan<sshClientConnection>& switchback,
                        Backoff& backoff);
  kv::Result<sshClientConnection> connectOnce(const kv::ContextPtr& ctx, const std::string& server);
  kv::Result<std::pair<sshClientConnection, bool>> connectToMainOrFallback(const kv::ContextPtr& ctx);
  void handleServerSwitchBack(const kv::ContextPtr& connCtx, kv::Chan<sshClientConnection>& switchback,
                              const sshClientConnection& fallback);
  void keepAliveLoop(const kv::ContextPtr& ctx);
  // Sleeps d unless the client is closed first.
  void pause(kv::Duration d) const;

  // Registration (connection_request.cpp).
  kv::Error sendConnectionRequest(const kv::ContextPtr& ctx, const sshClientConnection& conn, kv::Duration retryBase);

  // Server requests (requests.cpp).
  void handleSSHRequests(const kv::ContextPtr& ctx, const sshClientConnection& conn);
  void registerBuiltinHandlers();
  void handlePutCapabilitiesRequest(const kv::ContextPtr& ctx, const Bytes& payload);
  void afterPutCapabilities(const kv::ContextPtr& ctx);
  kv::Result<Json> updateAttributes(const Bytes& payload);

  const Logger logger_;
  const std::shared_ptr<ClientConfigHolder> configHolder_;
  kv::ssh::ClientConfig sshConfig_;
  const ClientOptions options_;
  const ClientTiming timing_;
  std::shared_ptr<HostFacts> systemInfo_;
  std::shared_ptr<Watchdog> watchdog_;
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<Monitor> monitor_;
  std::unique_ptr<Fetcher> ipAddressesFetcher_;
  // Handlers by exact request name; filled before Start, read-only afterwards.
  std::map<std::string, RequestHandler> handlers_;

  // Guards sshConnection_, registering_, running_ and attributes_.
  mutable std::shared_mutex mu_;
  std::optional<sshClientConnection> sshConnection_;
  std::optional<sshClientConnection> registering_;
  bool running_ = true;
  // The current tags and labels; replaced whole, never changed in place.
  std::shared_ptr<const std::pair<StringList, StringMap>> attributes_;

  // Written and read by the request handler task of the current connection; the mutex only
  // lets tests and later connections look at it.
  mutable std::mutex capsMu_;
  std::optional<Capabilities> serverCapabilities_;  // guarded by capsMu_

  // Closed when the connection loop ends; nothing is sent on it.
  kv::Chan<kv::Error> runningc_{1};
  // Cancelled by Close: ends the loops' pauses and a connection still being registered.
  const kv::ContextPtr closed_ = kv::Context::WithCancel(kv::Context::Background());

  // Declared last: joined first, while everything they use is still alive.
  std::jthread keepAlive_;
  std::jthread loop_;
};

}  // namespace kivet
