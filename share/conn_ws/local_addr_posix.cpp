/*
 * Looks up interfaces and their addresses through if_nametoindex and getifaddrs, and returns the
 * addresses as text in list order.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "share/conn_ws/local_addr.h"

namespace kivet {

kv::Error findInterface(const std::string& name) {
  if (if_nametoindex(name.c_str()) == 0) return kv::Error("no such network interface");
  return {};
}

kv::Result<std::vector<std::string>> interfaceAddresses(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return kv::Errorf("getifaddrs: %s", std::strerror(errno));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The list has one entry per address, so an interface can appear several times; an entry
    // without an address has a null ifa_addr and must be skipped before its family is read.
    if (!a->ifa_addr || name != a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
      std::string ip = text;
      // A link-local address can only be bound together with its interface.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) ip += "%" + name;
      out.push_back(ip);
    }
  }
  // The addresses were copied into strings, so the list can go.
  freeifaddrs(list);
  return out;
}

}  // namespace kivet
