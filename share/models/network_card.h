#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace kivet {

// A configured LAN or WAN card.
struct NetworkCard {
  std::string Name;      // "name"
  uint64_t MaxSpeed = 0;  // "max_speed", > 0
};

// A card from its setting: [name, max speed].
kv::Result<NetworkCard> DecodeCard(const std::vector<std::string>& description);

}  // namespace kivet
