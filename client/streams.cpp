#include "client/streams.h"

#include "share/memory.h"
#include "share/pipe.h"
#include "share/task_group.h"
#include "share/tcp_stream.h"
#include "share/units.h"

namespace kivet {

StreamTarget SplitStreamTarget(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {std::string(text), "tcp"};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

void HandleTCPStream(const Logger& logger, ConnStats& stats, const std::shared_ptr<kv::Stream>& channel,
                     const std::string& target, const kv::ContextPtr& ctx) {
  auto conn = TCPStream::Dial(target, {}, ctx);
  if (!conn.ok()) {
    logger.Debugf("Remote failed (%s)", conn.error());
    (void)channel->close();
    return;
  }
  stats.Open();
  logger.Debugf("%s: Open", stats.String());
  // Closing the channel alone does not wake a copy blocked on a target that stopped reading.
  std::shared_ptr<TCPStream> tcp = *conn;
  kv::ScopedCallback closeTarget(ctx, [tcp] { (void)tcp->close(); });
  auto [sent, received] = Pipe(*channel, *tcp);
  const bool last = stats.Close() == 0;
  logger.Debugf("%s: Close (sent %s received %s)", stats.String(), HumanSize(sent), HumanSize(received));
  if (last) ReleaseFreedMemory();
}

namespace {

// Accepts or refuses one channel; starts its task in tasks.
void handleChannel(kv::ssh::NewChannel& nc, const TunnelPolicy& policy, const Logger& logger, ConnStats& stats,
                   const UDPOptions& udp, const kv::ContextPtr& ctx, TaskGroup& tasks) {
  const auto& extra = nc.extraData();
  if (extra.size() > kMaxTargetText) {
    logger.Errorf("Rejecting stream: target of %d bytes is longer than %d", extra.size(), kMaxTargetText);
    if (auto err = nc.reject(kv::ssh::RejectReason::kConnectFailed, "target too long"))
      logger.Errorf("Failed to reject stream: %v", err);
    return;
  }
  std::string text(extra.begin(), extra.end());
  auto [target, protocol] = SplitStreamTarget(text);
  logger.Debugf("handling connect stream: remote=%s, protocol=%s", text, protocol);

  bool allowed = false;
  if (auto r = policy.Allows(target); !r.ok()) {
    logger.Errorf("Could not check if remote is allowed: %v", r.error());
  } else {
    allowed = *r;
  }
  if (!allowed) {
    logger.Errorf("Rejecting stream to %q based on \"tunnel_allowed\" config: %v", target, policy.text);
    if (auto err = nc.reject(kv::ssh::RejectReason::kProhibited, "not allowed with \"tunnel_allowed\" config"))
      logger.Errorf("Failed to reject stream: %v", err);
    return;
  }

  auto accepted = nc.accept();
  if (!accepted.ok()) {
    logger.Debugf("Failed to accept stream: %s", accepted.error());
    return;
  }
  // No channel request is supported: requests nobody takes are answered with failure by the
  // SSH layer, so no task is spent on them.
  std::shared_ptr<kv::ssh::Channel> ch = std::move(*accepted);
  if (protocol == "tcp") {
    Logger l = logger.Fork("tcp conn#%d", stats.New());
    tasks.Go([l, &stats, ch, target, ctx] {
      kv::ScopedCallback closeAtEnd(ctx, [ch] { (void)ch->close(); });
      HandleTCPStream(l, stats, ch, target, ctx);
    });
  } else if (protocol == "udp") {
    tasks.Go([logger, udp, ch, target, ctx] {
      Logger l = logger.Fork("udp#%s", target);
      kv::ScopedCallback closeAtEnd(ctx, [ch] { (void)ch->close(); });
      UDPHandler h(l, target, udp, ctx);
      if (auto err = h.Handle(ch)) l.Errorf("Error with UDP: %v", err);
    });
  } else {
    logger.Errorf("Unsupported protocol %v for tunnel %v", protocol, target);
    (void)ch->close();
  }
}

}  // namespace

void connectStreams(kv::Chan<std::shared_ptr<kv::ssh::NewChannel>>& channels, const TunnelPolicy& policy,
                    const Logger& logger, ConnStats& stats, const UDPOptions& udp) {
  logger.Debugf("connectStreams started");
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  TaskGroup tasks(logger);
  while (auto nc = channels.recv()) {
    if (*nc) handleChannel(**nc, policy, logger, stats, udp, ctx, tasks);
  }
  // The connection is gone: end what still runs.
  ctx->cancel();
  tasks.Wait();
  logger.Debugf("connectStreams finished");
}

}  // namespace kivet
