/*
 * Turns a two-string setting into a card, reporting the first rule it breaks.
 */
#include "share/models/network_card.h"

#include <charconv>

#include "lib/base/format.h"

namespace kivet {

kv::Result<NetworkCard> DecodeCard(const std::vector<std::string>& d) {
  constexpr const char* kWhat = "network card";
  if (d.size() != 2) return kv::Errorf("%s description illegal", kWhat);
  if (d[0].empty()) return kv::Errorf("%s device name missing", kWhat);
  const std::string& speed = d[1];
  if (speed.empty()) return kv::Errorf("%s max speed missing", kWhat);
  // from_chars accepts no plus sign, so the sign is stepped over here and a minus applied later:
  // "+5" gives 5.
  size_t start = speed[0] == '+' || speed[0] == '-' ? 1 : 0;
  int64_t n = 0;
  auto [end, err] = std::from_chars(speed.data() + start, speed.data() + speed.size(), n);
  // Parsing must use up the whole text: "10.5" stops at the dot and is refused, as is a lone sign.
  if (start == speed.size() || err != std::errc() || end != speed.data() + speed.size()) {
    return kv::Errorf("%s max speed illegal: %s", kWhat, speed);
  }
  if (speed[0] == '-') n = -n;
  if (n <= 0) return kv::Errorf("%s max speed low: %d", kWhat, n);
  return NetworkCard{d[0], static_cast<uint64_t>(n)};
}

}  // namespace kivet
