/*
 * Assembles the agent's Client from its real parts. NewAgentClient turns the configuration into
 * connection, host key, host facts and stream callbacks, creates the client, and then adds
 * handlers for port checks, tunnel checks, commands and uploads. One tunnel policy serves both the
 * streams and the check request, so both judge a target by the same list. The callbacks outlive
 * the function, so they own what they use through shared pointers or copies.
 */
#include "client/agent.h"

#include "client/command.h"
#include "client/streams.h"
#include "client/system/host_facts_provider.h"
#include "client/transport.h"
#include "client/upload.h"
#include "client/tunnel_allowed.h"
#include "client/tunnel_checks.h"
#include "share/connstats.h"
#include "share/ssh/host_key_pin.h"

namespace kivet {

namespace {

// The policy of "tunnel_allowed", parsed once; validation has already rejected a bad list.
TunnelPolicy makePolicy(const Config& cfg) {
  const auto& entries = Items(cfg.Client.TunnelAllowed);
  TunnelPolicy policy;
  policy.text = ListText(entries);
  // With no entries, isAllowed stays as TunnelPolicy initialises it.
  if (entries.empty()) return policy;
  auto parsed = ParseTunnelAllowedList(entries);
  if (!parsed) {
    kv::Error err = parsed.error();
    // Should parsing fail all the same, each question is answered with the parse error, not with a
    // yes.
    policy.isAllowed = [err](const std::string&) -> kv::Result<bool> { return err; };
    return policy;
  }
  // Shared because std::function copies its target: copies of the policy then refer to one parsed
  // list.
  auto list = std::make_shared<std::vector<TunnelAllowedEntry>>(std::move(parsed.value()));
  policy.isAllowed = [list](const std::string& target) { return TunnelIsAllowed(*list, target); };
  return policy;
}

}  // namespace

kv::Result<std::unique_ptr<Client>> NewAgentClient(std::shared_ptr<ClientConfigHolder> holder) {
  // A reference into the holder; callbacks that need the configuration later capture the holder,
  // which keeps it alive.
  const Config& cfg = holder->config();
  Logger logger("client", cfg.Logging.Output, cfg.Logging.Level);
  auto policy = std::make_shared<TunnelPolicy>(makePolicy(cfg));
  auto stats = std::make_shared<ConnStats>();

  ClientOptions options;
  // Reads the configuration from the holder on each attempt.
  options.connector = [holder, logger](const kv::ContextPtr& ctx, const std::string& server,
                                       const kv::ssh::ClientConfig& ssh) {
    return connect(ctx, server, ssh, holder->config(), logger);
  };
  // One pin store for every handshake of the process: the main loop and the switch-back probe
  // may pin at the same time.
  options.hostKeyCallback = [fingerprint = cfg.Client.Fingerprint,
                             pins = std::make_shared<HostKeyPinStore>(HostKeyPinPath(cfg.Client.DataDir)),
                             logger](const std::string& server, const std::string&, const Bytes& key) {
    return VerifyServerKey(fingerprint, *pins, server, key, logger);
  };
  // One instance feeds both the host facts and, through options.sysInfo, the client's monitor.
  std::shared_ptr<system::SysInfo> sysInfo(system::NewSysInfo());
  options.hostFacts = std::make_shared<SysInfoHostFacts>(sysInfo);
  options.sysInfo = sysInfo;
  // The client falls back to the same source when options.timing is unset, as here, so the tunnels
  // and the client run on one set of timings.
  const ClientTiming& timing = ClientTiming::FromEnvironment();
  const UDPOptions udp{.idleTimeout = timing.udpIdleTimeout, .pollInterval = timing.udpPollInterval};
  // connectStreams gets plain references to the policy and the counters; the handler's captures
  // own them.
  options.streamHandler = [policy, stats, logger, udp](const kv::ContextPtr&, const sshClientConnection& conn) {
    connectStreams(conn.Channels(), *policy, logger, *stats, udp);
  };

  auto client = Client::NewClient(holder, std::move(options));
  if (!client) return client.error();
  (*client)->RegisterRequestHandler(
      "check_port", [](const kv::ContextPtr&, const sshClientConnection&, const Bytes& payload) {
        // A view of the payload without a copy, valid for as long as the payload itself.
        return checkPort(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
      });
  (*client)->RegisterRequestHandler(
      "check_tunnel_allowed", [policy, logger](const kv::ContextPtr&, const sshClientConnection&, const Bytes& payload) {
        return checkTunnelAllowed(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                                  *policy, logger);
      });
  // The runner lives in the client's handler table; destroying it kills the jobs still running
  // and joins their tasks.
  Client* c = client->get();
  // currentConn holds a raw pointer: the Client stays at its heap address when the unique_ptr
  // moves, and its destructor clears the handlers while the connection state still exists. Asking
  // through jobConn() at the time of use lets a job find a newer connection after a reconnect.
  auto jobs = std::make_shared<JobRunner>(JobRunner::Options{
      .config = holder,
      .executor = system::NewCmdExecutorImpl(Logger("cmd executor", cfg.Logging.Output, cfg.Logging.Level)),
      .detector = system::NewCommandRunner(),
      .logger = c->logger(),
      .currentConn = [c] { return c->jobConn(); },
  });
  c->RegisterRequestHandler("run_cmd", [jobs](const kv::ContextPtr& ctx, const sshClientConnection& conn,
                                              const Bytes& payload) -> kv::Result<Json> {
    auto started = jobs->HandleRunCmdRequest(ctx, conn, payload);
    if (!started) return started.error();
    return RunCmdResponseToJSON(started.value());
  });
  // A fresh manager per push; the file system and the account lookups have no state.
  auto files = std::make_shared<FileSystem>();
  auto users = std::make_shared<system::SysUserProvider>();
  auto uploadOptions = std::make_shared<HolderOptions>(holder);
  c->RegisterRequestHandler("upload", [c, files, users, uploadOptions](const kv::ContextPtr&,
                                                                        const sshClientConnection& conn,
                                                                        const Bytes& payload) -> kv::Result<Json> {
    // Bound to the connection the request came in on, and gone when the request ends.
    SSHFileProvider source(conn.Connection);
    UploadManager manager(c->logger(), *files, *uploadOptions, source, *users);
    auto r = manager.HandleUploadRequest(ToString(payload));
    if (!r) return r.error();
    return UploadResponseToJSON(r.value());
  });
  return client;
}

}  // namespace kivet
