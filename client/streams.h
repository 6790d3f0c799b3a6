// The stream handler of one SSH connection: every channel the server opens for a tunnel is
// checked against the policy, accepted or refused, and served as a TCP stream or a UDP channel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/tunnel_policy.h"
#include "client/udp.h"
#include "lib/ssh/ssh.h"
#include "lib/sync/chan.h"
#include "lib/sync/context.h"
#include "share/connstats.h"
#include "share/logger/logger.h"

namespace kivet {

// Longest channel target text served; "host:port/proto" with a full DNS name fits many times.
inline constexpr size_t kMaxTargetText = 1024;

struct StreamTarget {
  std::string target;    // "host:port"
  std::string protocol;  // "tcp" unless the text names another after its first "/"
};
StreamTarget SplitStreamTarget(std::string_view text);

// Runs until channels is closed, then closes the streams still open and joins their tasks.
// logger is the client logger; stats the client's TCP counters.
void connectStreams(kv::Chan<std::shared_ptr<kv::ssh::NewChannel>>& channels, const TunnelPolicy& policy,
                    const Logger& logger, ConnStats& stats, const UDPOptions& udp = {});

// Connects to target and copies between it and channel until either ends; ctx cancels the
// connection attempt.
void HandleTCPStream(const Logger& logger, ConnStats& stats, const std::shared_ptr<kv::Stream>& channel,
                     const std::string& target, const kv::ContextPtr& ctx = nullptr);

}  // namespace kivet
