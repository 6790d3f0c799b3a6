#pragma once

#include <cstdint>
#include <string>

namespace kivet {

// A configured LAN or WAN card.
struct NetworkCard {
  std::string Name;      // "name"
  uint64_t MaxSpeed = 0;  // "max_speed", > 0
};

}  // namespace kivet
