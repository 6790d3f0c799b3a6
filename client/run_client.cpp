/*
 * Keeps the statistics task and signal hook alive as locals while Client::Run is running.
 */
#include "client/run_client.h"

#include "share/signals.h"
#include "share/stats.h"

namespace kivet {

kv::Error RunClientInConsole(Client& client) {
  StatsTask stats;
  auto run = kv::Context::WithCancel(kv::Context::Background());
  SignalCancel onSignal(run);
  return client.Run(run);
}

}  // namespace kivet
