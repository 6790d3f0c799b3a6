#include "client/run_client.h"

#include "share/signals.h"
#include "share/stats.h"

namespace kivet {

kv::Error RunClientInConsole(Client& client) {
  StatsTask stats;
  SignalContext run(kv::Context::Background(),
                    {ProcessSignal::kInterrupt, ProcessSignal::kTerminate, ProcessSignal::kHangup});
  return client.Run(run.Context());
}

}  // namespace kivet
