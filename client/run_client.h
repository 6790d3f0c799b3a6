// The console run of a created Client: the statistics task, the run token cancelled by
// interrupt, terminate or hangup, and Run until the connection loop ends or a signal arrives.
#pragma once

#include "client/client.h"

namespace kivet {

// "context canceled" after a signal; success when the connection loop ended on its own.
kv::Error RunClientInConsole(Client& client);

}  // namespace kivet
