#include "client/monitoring/config.h"

namespace kivet {

namespace {
// Shorter periods would load the host and the server for little gain.
constexpr kv::Duration kMinInterval = std::chrono::seconds(60);
}  // namespace

kv::Error ParseAndValidateMonitoring(MonitoringConfig& config) {
  if (config.Interval < kMinInterval) config.Interval = kMinInterval;
  struct Card {
    const StringList& text;
    std::optional<NetworkCard>& card;
  } cards[] = {{config.NetLan, config.LanCard}, {config.NetWan, config.WanCard}};
  for (auto& c : cards) {
    if (Items(c.text).empty()) continue;
    auto card = DecodeCard(Items(c.text));
    if (!card) return card.error();
    c.card = *card;
  }
  return {};
}

}  // namespace kivet
