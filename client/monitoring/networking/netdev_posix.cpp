// Linux interfaces: names and flags from getifaddrs (its packet entries list every interface
// once, with or without an address), counters from /proc/net/dev, link speed from sysfs.
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/monitoring/networking/watcher.h"
#include "lib/base/format.h"

namespace kivet::monitoring {
namespace {

// ok tells whether the file could be opened. It is needed because an unreadable file and an empty
// one both return an empty text.
std::string readFile(const std::string& path, bool& ok) {
  std::ifstream f(path);
  ok = bool(f);
  std::stringstream s;
  if (ok) s << f.rdbuf();
  return s.str();
}

class LinuxNet : public NetSource {
 public:
  kv::Result<std::vector<InterfaceStat>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return kv::Errorf("getifaddrs: %s", std::strerror(errno));
    std::vector<InterfaceStat> out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_name) continue;
      bool seen = false;
      // getifaddrs repeats an interface for each of its addresses. The first entry supplies the
      // flags, and later ones with the same name are skipped.
      for (const auto& i : out) seen = seen || i.Name == a->ifa_name;
      if (seen) continue;
      InterfaceStat i;
      i.Name = a->ifa_name;
      // if_nametoindex gives 0 for a name it cannot find, for example when the interface vanished
      // after the listing.
      i.Index = int(if_nametoindex(a->ifa_name));
      // Operational: up and with a carrier, as Windows reports an adapter as up.
      if ((a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING)) i.Flags.push_back("up");
      if (a->ifa_flags & IFF_BROADCAST) i.Flags.push_back("broadcast");
      if (a->ifa_flags & IFF_LOOPBACK) i.Flags.push_back("loopback");
      if (a->ifa_flags & IFF_POINTOPOINT) i.Flags.push_back("pointtopoint");
      if (a->ifa_flags & IFF_MULTICAST) i.Flags.push_back("multicast");
      out.push_back(std::move(i));
    }
    // The list belongs to the caller. The names were copied into strings, so nothing in out points
    // into it any more.
    freeifaddrs(list);
    return out;
  }

  kv::Result<std::vector<IOCountersStat>> IOCounters() override {
    bool ok = false;
    std::string text = readFile("/proc/net/dev", ok);
    if (!ok) return kv::Errorf("open /proc/net/dev: %s", std::strerror(errno));
    return ParseNetDev(text);
  }

  kv::Result<uint64_t> LinkSpeed(const std::string& name) override {
    bool ok = false;
    std::string text = readFile("/sys/class/net/" + name + "/speed", ok);
    long long mbits = ok ? std::atoll(text.c_str()) : 0;
    // The file holds megabits per second: 1000 becomes 1000000000 bits per second. A missing file,
    // or the -1 that a link without a known speed shows, ends as an error.
    if (mbits <= 0) return kv::Errorf("no link speed for %s", name);
    return uint64_t(mbits) * 1000000;
  }
};

}  // namespace

std::unique_ptr<NetSource> NewPlatformNetSource() { return std::make_unique<LinuxNet>(); }

}  // namespace kivet::monitoring
