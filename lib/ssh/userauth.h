// User authentication (RFC 4252) with the "none" probe and the password method (§8).
#pragma once

#include "lib/base/error.h"
#include "lib/ssh/ssh.h"
#include "lib/ssh/transport.h"

namespace kv::ssh {

// Runs on the reader thread before the connection layer starts. A refusal gives an error
// containing "unable to authenticate".
Error authenticate(Transport& transport, const ClientConfig& config);

}  // namespace kv::ssh
