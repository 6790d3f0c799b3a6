// Shared between the signal subscriptions and their platform parts.
#pragma once

#include "share/signals.h"

namespace kivet::signals_detail {
void addSubscription(SignalSubscription* s);
void removeSubscription(SignalSubscription* s);
bool anySubscribed(ProcessSignal sig);
}  // namespace kivet::signals_detail
