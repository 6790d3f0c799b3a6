// One established SSH connection to a server, as the connection loop serves it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/ssh/ssh.h"
#include "lib/sync/context.h"

namespace kivet {

struct sshClientConnection {
  std::shared_ptr<kv::ssh::Connection> Connection;
  // The server's address for log lines ("Connected to %s within %s").
  std::string RemoteAddr;

  // The server's channel-open requests (drained by the stream handler).
  kv::Chan<std::shared_ptr<kv::ssh::NewChannel>>& Channels() const { return Connection->newChannels(); }
  // The server's global requests (drained by the request handler).
  kv::Chan<std::shared_ptr<kv::ssh::GlobalRequest>>& Requests() const { return Connection->globalRequests(); }
};

// One complete connection attempt to a server URL: dial, SSH handshake with the given
// settings, fingerprint check; every phase ends at once when ctx ends. Plugged in by the
// process entry.
using Connector = std::function<kv::Result<sshClientConnection>(
    const kv::ContextPtr& ctx, const std::string& server, const kv::ssh::ClientConfig& sshConfig)>;

}  // namespace kivet
