/*
 * Turns an interface name into the local address to dial from: existence check, address list, then
 * the choice, each failure worded with the name.
 */
#include "share/conn_ws/local_addr.h"

#include "lib/net/ip.h"

namespace kivet {

kv::Result<std::string> pickInterfaceAddress(const std::string& name,
                                             const std::vector<std::string>& addrs) {
  for (const auto& text : addrs) {
    auto ip = kv::ParseIP(text);
    if (!ip) return kv::Errorf("invalid IP address: %s", text);
    if (!ip->is_unspecified()) return text;
  }
  return kv::Errorf("no address found for %s", name);
}

kv::Result<std::string> localAddrForInterface(const std::string& name, const Logger& logger) {
  if (auto err = findInterface(name)) return err.wrap(kv::Sprintf("unable to find %s", name));
  auto addrs = interfaceAddresses(name);
  if (!addrs) return addrs.error().wrap(kv::Sprintf("unable to get address for %s", name));
  auto ip = pickInterfaceAddress(name, *addrs);
  if (!ip) return ip;
  logger.Infof("Connecting using %s (%s)", name, *ip);
  return ip;
}

}  // namespace kivet
