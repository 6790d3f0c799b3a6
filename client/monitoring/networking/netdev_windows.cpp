// Windows interfaces: adapters with their friendly names and states from GetAdaptersAddresses,
// counters from GetIfEntry2.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include "client/monitoring/networking/watcher.h"
#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"
#include "pkg/winapi/winapi.h"

namespace kivet::monitoring {
namespace {

// Keeps the receive speed beside the interface record; only LinkSpeed reads it.
struct Adapter {
  InterfaceStat stat;
  uint64_t receiveSpeed = 0;
};

kv::Result<std::vector<Adapter>> adapters() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the size it needs into size, and the next round allocates that
  // much. Adapters may appear between two calls, hence up to three tries. rc starts as an overflow
  // so that the first round runs.
  for (int i = 0; i < 3 && rc == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_ALL_INTERFACES, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return kv::Error(kv::WinErrorText(rc));
  std::vector<Adapter> out;
  // The entries are linked inside buf and die with it, so everything kept from them is copied.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Adapter ad;
    // IfIndex is 0 on an adapter without IPv4, which is then known by its IPv6 index.
    ad.stat.Index = int(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    ad.stat.MTU = int(a->Mtu);
    ad.stat.Name = a->FriendlyName ? kv::UTF8FromWide(a->FriendlyName) : "";
    static const char* hex = "0123456789abcdef";
    for (ULONG i = 0; i < a->PhysicalAddressLength; ++i) {
      if (i) ad.stat.HardwareAddr += ':';
      // Each byte gives two digits, high half first: 0x0A becomes 0a, with a colon before every
      // byte but the first.
      ad.stat.HardwareAddr += hex[a->PhysicalAddress[i] >> 4];
      ad.stat.HardwareAddr += hex[a->PhysicalAddress[i] & 15];
    }
    if (a->OperStatus == IfOperStatusUp) ad.stat.Flags.push_back("up");
    // Exactly one of the three flags is set, chosen by the adapter type; any type not named here
    // counts as broadcast.
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) ad.stat.Flags.push_back("loopback");
    else if (a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL) ad.stat.Flags.push_back("pointtopoint");
    else ad.stat.Flags.push_back("broadcast");
    if (!(a->Flags & IP_ADAPTER_NO_MULTICAST)) ad.stat.Flags.push_back("multicast");
    ad.receiveSpeed = a->ReceiveLinkSpeed;
    out.push_back(std::move(ad));
  }
  return out;
}

class WindowsNet : public NetSource {
 public:
  kv::Result<std::vector<InterfaceStat>> Interfaces() override {
    auto list = adapters();
    if (!list) return list.error();
    std::vector<InterfaceStat> out;
    for (auto& a : list.value()) out.push_back(std::move(a.stat));
    return out;
  }

  kv::Result<std::vector<IOCountersStat>> IOCounters() override {
    auto list = adapters();
    if (!list) return list.error();
    std::vector<IOCountersStat> out;
    for (const auto& a : list.value()) {
      auto c = winapi::GetIfEntry2(uint32_t(a.stat.Index));
      // One adapter that cannot be read fails the whole reading, so the caller never gets a
      // partial list.
      if (!c) return kv::Errorf("%s: %v", a.stat.Name, c.error());
      out.push_back({a.stat.Name, c->BytesSent, c->BytesRecv, c->PacketsSent, c->PacketsRecv, c->Errin, c->Errout,
                     c->Dropin, c->Dropout});
    }
    return out;
  }

  kv::Result<uint64_t> LinkSpeed(const std::string& name) override {
    auto list = adapters();
    if (!list) return list.error();
    for (const auto& a : list.value()) {
      // Zero and the all-ones value are no usable speeds and are passed over. The value is in bits
      // per second already and needs no scaling.
      if (a.stat.Name == name && a.receiveSpeed > 0 && a.receiveSpeed != ~uint64_t(0)) return a.receiveSpeed;
    }
    return kv::Errorf("no link speed for %s", name);
  }
};

}  // namespace

std::unique_ptr<NetSource> NewPlatformNetSource() { return std::make_unique<WindowsNet>(); }

}  // namespace kivet::monitoring
