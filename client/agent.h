// The Client as the agent runs it: the real transport, host facts, tunnels and the handlers
// of every server request this build serves.
#pragma once

#include <memory>

#include "client/client.h"

namespace kivet {

kv::Result<std::unique_ptr<Client>> NewAgentClient(std::shared_ptr<ClientConfigHolder> holder);

}  // namespace kivet
