// The checked monitoring settings.
#pragma once

#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// Validation step for [monitoring]: the interval's floor and the LAN and WAN cards.
kv::Error ParseAndValidateMonitoring(MonitoringConfig& config);

}  // namespace kivet
