// Remote commands: the checked and compiled command settings.
#pragma once

#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// Validation step for [remote-commands]: the send-back limit, the allow and deny patterns
// compiled once into AllowRegexp and DenyRegexp, and the order.
kv::Error ParseRemoteCommands(CommandsConfig& config);

}  // namespace kivet
