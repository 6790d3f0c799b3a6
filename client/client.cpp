/*
 * Builds, starts and stops the client and guards the state its threads share. NewClient creates
 * the parts, Start launches the keep-alive and connection threads, Wait blocks until the run ends
 * or the context is cancelled, and Close tells everything to stop. The current connection, the one
 * still registering, the running flag and the attributes are read and written under mu_; server
 * capabilities have their own mutex. Accessors return copies, so callers work without holding a
 * lock.
 */
#include "client/client.h"

#include <cstdlib>
#include <string_view>

#include "lib/base/format.h"
#include "share/random/random.h"

namespace kivet {

using namespace std::chrono_literals;

ClientTiming ClientTiming::Product() {
  return {
      .registrationDelay = 10s,
      .requestTimeout = 30s,
      .retryBase = 1s,
      .retryJitter = 500ms,
      .reconnectWait = 180s,
      .reconnectJitter = 30s,
      .backoffMin = 5s,
      .backoffMax = 10min,
      .timeoutWait = 30s,
      .keepAliveJitter = 5s,
      .udpIdleTimeout = 15s,
      .udpPollInterval = 1s,
      .ipRefreshUnit = 1min,
  };
}

// Starts from the product values and divides the listed ones by 1000: the 10s registration delay
// becomes 10ms, the 10min backoff cap 600ms. The request timeout and the UDP times are set by
// hand.
ClientTiming ClientTiming::Fast() {
  ClientTiming t = Product();
  for (kv::Duration* d : {&t.registrationDelay, &t.retryBase, &t.retryJitter, &t.reconnectWait, &t.reconnectJitter,
                          &t.backoffMin, &t.backoffMax, &t.timeoutWait, &t.keepAliveJitter, &t.ipRefreshUnit}) {
    *d /= 1000;
  }
  // Long enough for a loaded test machine, short enough for the three-timeouts case.
  t.requestTimeout = 3s;
  // Longer than the pauses between a test's datagrams, so one peer keeps one socket.
  t.udpIdleTimeout = 500ms;
  t.udpPollInterval = 50ms;
  return t;
}

const ClientTiming& ClientTiming::FromEnvironment() {
  // Read once per process, so a later change of the variable has no effect. Any value but exactly
  // "1" gives the product timings.
  static const ClientTiming t = [] {
    const char* v = std::getenv("KIVET_TEST_FAST");
    return v && std::string_view(v) == "1" ? Fast() : Product();
  }();
  return t;
}

// Picks a random multiple of unit within bound. A bound smaller than the unit, as the shortened
// timings give, falls back to milliseconds: 30ms with a unit of 1s yields n = 30. Below 1ms n is 0
// and the result is zero, without asking RandomInt for an empty range.
kv::Duration RandomWhole(kv::Duration bound, kv::Duration unit) {
  if (bound < unit) unit = std::chrono::milliseconds(1);
  int64_t n = bound / unit;
  return n > 0 ? unit * RandomInt(n) : kv::Duration::zero();
}

// The later initialisers read the members options_ and configHolder_, since the parameters have
// been moved from; those two must therefore stay declared ahead of timing_, systemInfo_ and
// attributes_.
Client::Client(std::string sessionID, Logger logger, std::shared_ptr<ClientConfigHolder> holder, ClientOptions options)
    : SessionID(std::move(sessionID)),
      logger_(std::move(logger)),
      configHolder_(std::move(holder)),
      options_(std::move(options)),
      timing_(options_.timing ? *options_.timing : ClientTiming::FromEnvironment()),
      systemInfo_(options_.hostFacts ? options_.hostFacts : std::make_shared<NoHostFacts>()),
      attributes_(std::make_shared<const std::pair<StringList, StringMap>>(configHolder_->config().Client.Tags,
                                                                           configHolder_->config().Client.Labels)) {}

// A factory because the session id and the watchdog can fail, which a constructor could not return
// as an error.
kv::Result<std::unique_ptr<Client>> Client::NewClient(std::shared_ptr<ClientConfigHolder> holder,
                                                      ClientOptions options) {
  auto id = NewUUID();
  if (!id) return kv::Errorf("failed to create initial session id: %s", id.error());
  const Config& c = holder->config();
  Logger logger("client", c.Logging.Output, c.Logging.Level);
  auto watchdog = Watchdog::New(c.Connection.WatchdogIntegration, c.Client.DataDir, logger);
  if (!watchdog) return kv::Errorf("failed to create watchdog: %s", watchdog.error());

  std::unique_ptr<Client> client(new Client(std::move(id.value()), logger, holder, std::move(options)));
  client->watchdog_ = std::move(watchdog.value());
  client->updates_ = std::make_unique<Updates>(c.Client.UpdatesInterval, logger);
  // Takes sysInfo from the client's own options_; the local options were moved away above.
  client->monitor_ = std::make_unique<Monitor>(logger, client->options_.sysInfo, c.Monitoring);
  client->ipAddressesFetcher_ =
      std::make_unique<Fetcher>(logger, c.Client.IPAPIURL, c.Client.IPRefreshMin, client->timing_.ipRefreshUnit);
  // Runs before the caller can add handlers, so a later registration under the same name replaces
  // the built-in one.
  client->registerBuiltinHandlers();

  auto& ssh = client->sshConfig_;
  ssh.user = c.Client.AuthUser;
  ssh.password = [pass = c.Client.AuthPass] { return pass; };
  ssh.clientVersion = "SSH-kivet-v1-client";
  ssh.hostKeyCallback = client->options_.hostKeyCallback;

  client->Infof("NewFetcher client instance with sessionID %s", client->SessionID);
  return client;
}

// Close() comes first because the joins would otherwise wait for loops that nobody told to stop.
Client::~Client() {
  (void)Close();
  // Not joinable when the keep-alive is turned off or Start() was not called.
  if (keepAlive_.joinable()) keepAlive_.join();
  if (loop_.joinable()) loop_.join();
  // Handlers may own tasks (the jobs' observers) that still reach the connection state: they
  // end here, while that state is alive.
  handlers_.clear();
}

kv::Error Client::Run(const kv::ContextPtr& ctx) {
  if (auto e = Start(ctx)) return e;
  return Wait(ctx);
}

kv::Error Client::Start(const kv::ContextPtr& ctx) {
  // A zero or negative interval turns the ping off, and no thread is started for it.
  auto keepAlive = cfg().Connection.KeepAlive;
  if (keepAlive > kv::Duration::zero()) {
    Infof("Keepalive job (client to server ping) started with interval %s", keepAlive);
    keepAlive_ = std::jthread([this, ctx] { keepAliveLoop(ctx); });
  }
  loop_ = std::jthread([this, ctx] { connectionLoop(ctx, true); });
  updates_->Start(ctx);
  return {};
}

kv::Error Client::Wait(const kv::ContextPtr& ctx) {
  (void)runningc_.recv(ctx);
  // recv() comes back for a closed channel or for the context. A closed channel means a normal
  // end, even if the context was cancelled as well.
  if (runningc_.closed()) return {};
  Debugf("context canceled during client wait");
  return ctx->err();
}

kv::Error Client::Close() {
  // Cleared before the wake-ups below, so a thread roused by the cancelled sleep or the closed
  // connection already finds isRunning() false.
  stopRunning();
  closed_->cancel();
  (void)watchdog_->Close();
  return CloseConnection();
}

kv::Error Client::CloseConnection() {
  // Works on a copy, so mu_ is not held while the connection closes. Having no connection counts
  // as success.
  auto conn = getConn();
  if (!conn) return {};
  return conn->Connection->close();
}

// Writes the table without a lock, so handlers belong in place before Start().
void Client::RegisterRequestHandler(const std::string& name, RequestHandler handler) {
  handlers_[name] = std::move(handler);
}

std::optional<Capabilities> Client::serverCapabilities() const {
  std::lock_guard lk(capsMu_);
  return serverCapabilities_;
}

std::pair<StringList, StringMap> Client::attributes() const {
  std::shared_ptr<const std::pair<StringList, StringMap>> now;
  {
    std::shared_lock lk(mu_);
    // Just the pointer is taken under the lock. The pair behind it is const, so the lists can be
    // copied after the lock is released.
    now = attributes_;
  }
  return *now;
}

std::optional<sshClientConnection> Client::getConn() const {
  std::shared_lock lk(mu_);
  return sshConnection_;
}

// Falls back to the connection still registering, so a job can reach the server before setConn()
// has published it.
std::optional<sshClientConnection> Client::jobConn() const {
  std::shared_lock lk(mu_);
  return sshConnection_ ? sshConnection_ : registering_;
}

// Both fields change under one exclusive lock, so jobConn() can't see a half-made switch. Passing
// nullopt clears both.
void Client::setConn(std::optional<sshClientConnection> conn) {
  std::unique_lock lk(mu_);
  sshConnection_ = std::move(conn);
  registering_.reset();
}

bool Client::isRunning() const {
  std::shared_lock lk(mu_);
  return running_;
}

void Client::stopRunning() {
  std::unique_lock lk(mu_);
  running_ = false;
}

// Sleeps on closed_, which Close() cancels, so a long wait doesn't hold up shutdown. The outcome
// is dropped; callers learn of a stop from isRunning().
void Client::pause(kv::Duration d) const { (void)closed_->sleep(d); }

}  // namespace kivet
