// One connection attempt to one server: the WebSocket dial, the SSH handshake inside it and
// the fingerprint check of the handshake.
#pragma once

#include <string>

#include "client/ssh_client_connection.h"
#include "lib/base/duration.h"
#include "share/clientconfig/config.h"
#include "share/logger/logger.h"

namespace kivet {

// The dial limit: 300 s, or KIVET_TEST_DIAL_TIMEOUT (a duration text; test-only, read once).
kv::Duration DialTimeout();

// Every phase (dial, proxy, TLS, upgrade, SSH identification, key exchange, authentication)
// ends at once when ctx ends; the dial and the SSH handshake are each bounded by DialTimeout().
// The host-key callback gets the server URL as its host name.
kv::Result<sshClientConnection> connect(const kv::ContextPtr& ctx, const std::string& server,
                                        const kv::ssh::ClientConfig& sshConfig, const Config& cfg,
                                        const Logger& logger);

}  // namespace kivet
