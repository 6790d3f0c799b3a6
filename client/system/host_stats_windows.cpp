// Host facts from the registry, version information, memory status and adapter lists.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "client/system/sysinfo.h"
#include "client/system/win_facts.h"
#include "client/system/windows/win32.h"
#include "lib/base/format.h"

namespace kivet::system {
namespace {

using win32::ErrorFrom;

constexpr DWORD kRawSMBIOS = 0x52534D42;  // 'RSMB'
constexpr const wchar_t* kCurrentVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// RtlGetVersion reports the real version whatever the program's manifest says.
kv::Result<OSVERSIONINFOEXW> osVersion() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  // ntdll is loaded in every Windows process, so its handle can be looked up without loading it or
  // releasing it later.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion"))) : nullptr;
  if (fn == nullptr) return kv::Error("RtlGetVersion is not available");
  OSVERSIONINFOEXW v{};
  // The call uses this size to tell the extended structure from the shorter one, so it must be set
  // first.
  v.dwOSVersionInfoSize = sizeof v;
  if (fn(&v) != 0) return kv::Error("RtlGetVersion failed");
  return v;
}

// Joins the two halves into one 64-bit count: 10,000,000 units make 1.0 second. The high half must
// be widened before the shift, or its bits would be lost.
double filetimeSeconds(const FILETIME& ft) {
  uint64_t t = static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  return static_cast<double>(t) / 1e7;  // 100 ns units
}

class WindowsHostStats : public HostStats {
 public:
  kv::Result<std::vector<CPUInfoStat>> CPUEntries(const kv::ContextPtr&) override {
    // One entry per processor package, with the package's logical processor count.
    DWORD len = 0;
    // The first call passes no buffer and is meant to fail: it only reports the size needed in
    // len. Any error other than "buffer too small" is therefore a real one.
    GetLogicalProcessorInformationEx(RelationProcessorPackage, nullptr, &len);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return ErrorFrom("GetLogicalProcessorInformationEx", GetLastError());
    std::vector<uint8_t> buf(len);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
    if (!GetLogicalProcessorInformationEx(RelationProcessorPackage, info, &len)) {
      return ErrorFrom("GetLogicalProcessorInformationEx", GetLastError());
    }
    std::vector<int32_t> logical;
    // Entries are as long as their Size says, often shorter than the whole union.
    constexpr DWORD kHead = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) +
                            offsetof(PROCESSOR_RELATIONSHIP, GroupMask);
    // Entries vary in length, so the walk advances by each entry's own Size. The loop condition
    // ensures that the fixed head lies within the buffer before any of its fields are read.
    for (DWORD off = 0; off + kHead <= len;) {
      auto* e = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
      // An entry must cover its head, end within the buffer and have room for all its group masks.
      // The first test also rules out a Size of 0, with which the loop would never advance. A bad
      // entry ends the walk, and the packages before it are kept.
      if (e->Size < kHead || off + e->Size > len ||
          kHead + e->Processor.GroupCount * sizeof(GROUP_AFFINITY) > e->Size) {
        break;
      }
      // A package can span several processor groups of up to 64 logical processors, so the bits of
      // all its masks are added: masks 0xFF and 0x0F give 8 + 4 = 12.
      int32_t n = 0;
      for (WORD g = 0; g < e->Processor.GroupCount; ++g) n += __builtin_popcountll(e->Processor.GroupMask[g].Mask);
      logical.push_back(n);
      off += e->Size;
    }

    std::vector<int> families;
    // Again a size query before the read. The firmware table only supplies the family numbers; if
    // it is missing or its size changes between the calls, families stays empty and the entries
    // are still returned.
    UINT size = GetSystemFirmwareTable(kRawSMBIOS, 0, nullptr, 0);
    if (size > 0) {
      std::vector<uint8_t> smbios(size);
      if (GetSystemFirmwareTable(kRawSMBIOS, 0, smbios.data(), size) == size) families = SMBIOSProcessorFamilies(smbios);
    }

    std::vector<CPUInfoStat> out;
    for (size_t i = 0; i < logical.size(); ++i) {
      CPUInfoStat c;
      c.CPU = static_cast<int32_t>(i);
      c.Cores = logical[i];
      win32::RegKey key;
      std::wstring path = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
      // Vendor, model name and clock rate are extras: if the key or a value cannot be read, the
      // field keeps its default.
      if (key.Open(path.c_str()) == ERROR_SUCCESS) {
        (void)key.String(L"VendorIdentifier", c.VendorID);
        (void)key.String(L"ProcessorNameString", c.ModelName);
        DWORD mhz = 0;
        if (key.Dword(L"~MHz", mhz) == ERROR_SUCCESS) c.Mhz = mhz;
      }
      // Families are matched to packages by position; packages beyond the end of that list get no
      // family.
      if (i < families.size()) c.Family = kv::Sprintf("%d", families[i]);
      out.push_back(std::move(c));
    }
    return out;
  }

  kv::Result<int> LogicalCount(const kv::ContextPtr&) override {
    // Counts across all processor groups. The fallback covers only the group of the calling
    // thread, so it can report less on machines with more than 64 logical processors.
    DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (n == 0) {
      SYSTEM_INFO si{};
      GetSystemInfo(&si);
      n = si.dwNumberOfProcessors;
    }
    return static_cast<int>(n);
  }

  kv::Result<std::vector<CPUTimesStat>> CPUTimes(const kv::ContextPtr&, bool perCPU) override {
    // GetSystemTimes gives only totals over all processors, so the per-CPU request is refused
    // instead of being answered with a sum.
    if (perCPU) return kv::Error("per-CPU times are not available on windows");
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return ErrorFrom("GetSystemTimes", GetLastError());
    CPUTimesStat t;
    t.CPU = "cpu-total";
    t.Idle = filetimeSeconds(idle);
    t.User = filetimeSeconds(user);
    // With 100 s of kernel time and 80 s of idle time, 20 s are system time. Without the
    // subtraction, idle time would count twice in a total.
    t.System = filetimeSeconds(kernel) - t.Idle;  // kernel time includes the idle time
    return std::vector<CPUTimesStat>{t};
  }

  // Combines two sources: names come from the registry, version numbers from osVersion. Host name,
  // version and ProductName are required and end the call on failure; build text, service pack,
  // revision, process count and host id are optional.
  kv::Result<HostInfoStat> HostInfo(const kv::ContextPtr&) override {
    HostInfoStat h;
    auto name = Hostname();
    if (!name) return name.error();
    h.Hostname = *name;
    h.OS = "windows";
    auto v = osVersion();
    if (!v) return v.error();
    win32::RegKey key;
    if (LSTATUS st = key.Open(kCurrentVersion); st != ERROR_SUCCESS) return ErrorFrom("open CurrentVersion", st);
    WindowsVersionKey values;
    if (LSTATUS st = key.String(L"ProductName", values.productName); st != ERROR_SUCCESS) {
      return ErrorFrom("read ProductName", st);
    }
    (void)key.String(L"CurrentBuildNumber", values.currentBuildNumber);
    std::string csd;
    // Set only when the value exists, so that "no service pack" stays distinct from an empty text.
    if (key.String(L"CSDVersion", csd) == ERROR_SUCCESS) values.csdVersion = csd;
    // Stays 0 if the revision cannot be read, and the version text is then built with 0.
    DWORD ubr = 0;
    (void)key.Dword(L"UBR", ubr);
    h.Platform = WindowsPlatform(values);
    h.PlatformFamily = WindowsPlatformFamily(v->wProductType);
    h.PlatformVersion = WindowsPlatformVersion(v->dwMajorVersion, v->dwMinorVersion, v->dwBuildNumber, ubr);
    h.KernelVersion = h.PlatformVersion;
    SYSTEM_INFO si{};
    // The native variant reports the machine's architecture even to a 32-bit program running on
    // 64-bit Windows, where GetSystemInfo would describe the emulated one.
    GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
      case PROCESSOR_ARCHITECTURE_AMD64: h.KernelArch = "x86_64"; break;
      case PROCESSOR_ARCHITECTURE_ARM64: h.KernelArch = "arm64"; break;
      case PROCESSOR_ARCHITECTURE_INTEL: h.KernelArch = "i386"; break;
      default: break;
    }
    // The tick count is in milliseconds; 90,500 becomes 90 seconds.
    h.Uptime = GetTickCount64() / 1000;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Derived from the wall clock, so the value can differ by a second between calls and shifts
    // when the clock is set.
    h.BootTime = static_cast<uint64_t>(now.count()) - h.Uptime;
    win32::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snap) {
      PROCESSENTRY32W pe{};
      // Process32FirstW fails unless the structure's size has been filled in.
      pe.dwSize = sizeof pe;
      for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) ++h.Procs;
    }
    auto id = SystemID();
    if (id) h.HostID = *id;
    return h;
  }

  kv::Result<std::string> Hostname() override {
    DWORD n = 0;
    // Asks for the length, which includes the terminating zero; the successful second call sets n
    // to the length without it. For "HOST1" n is first 6, then 5, and the resize below removes the
    // extra character.
    GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
    std::wstring w(n, L'\0');
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, w.data(), &n)) {
      return ErrorFrom("GetComputerNameEx", GetLastError());
    }
    w.resize(n);
    return win32::Narrow(w);
  }

  kv::Result<std::vector<InterfaceAddr>> InterfaceAddrs() override {
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    // On overflow the call writes the needed size back, and the next round uses it. Adapters can
    // be added in between, so the size may be outdated again; three tries keep the loop finite.
    for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
      buf.resize(size);
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // A host without any addresses is a valid, empty answer, not an error.
    if (rc == ERROR_NO_DATA) return std::vector<InterfaceAddr>{};
    if (rc != NO_ERROR) return ErrorFrom("GetAdaptersAddresses", rc);
    std::vector<InterfaceAddr> out;
    // The entries and the addresses they point to lie inside buf, which must stay unchanged during
    // the walk.
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      // Addresses of adapters that are not up are left out.
      if (a->OperStatus != IfOperStatusUp) continue;
      for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        InterfaceAddr addr;
        if (sa->sa_family == AF_INET) {
          auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
          addr.IP.assign(p, p + 4);
        } else if (sa->sa_family == AF_INET6) {
          auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
          addr.IP.assign(p, p + 16);
        } else {
          continue;
        }
        addr.PrefixLen = u->OnLinkPrefixLength;
        out.push_back(std::move(addr));
      }
    }
    return out;
  }

  kv::Result<VirtualMemoryStat> Memory(const kv::ContextPtr&) override {
    MEMORYSTATUSEX ms{};
    // The call fails unless the length is set beforehand.
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return ErrorFrom("GlobalMemoryStatusEx", GetLastError());
    VirtualMemoryStat m;
    m.Total = ms.ullTotalPhys;
    m.Available = ms.ullAvailPhys;
    // Windows gives one figure for available physical memory, so it serves as both Free and
    // Available. The percentage is the system's own whole number, not computed from Used.
    m.Free = ms.ullAvailPhys;
    m.Used = m.Total - m.Available;
    m.UsedPercent = ms.dwMemoryLoad;
    return m;
  }

  LocalTime Now() override {
    LocalTime now;
    now.Time = std::chrono::system_clock::now();
    now.Civil = kv::ToLocal(now.Time);
    DYNAMIC_TIME_ZONE_INFORMATION tz{};
    DWORD which = GetDynamicTimeZoneInformation(&tz);
    if (which != TIME_ZONE_ID_INVALID) {
      // Windows names zones by registry key, not by abbreviation, so the key and whether daylight
      // time is in force are translated together. If the query fails, Zone keeps its default.
      now.Zone = WindowsZoneAbbrev(win32::Narrow(tz.TimeZoneKeyName), which == TIME_ZONE_ID_DAYLIGHT);
    }
    return now;
  }

  kv::Result<VirtInfo> Virtualization(const kv::ContextPtr&, CommandRunner& runner) override {
    return VirtualizationFromPowershell(runner);
  }
};

}  // namespace

std::unique_ptr<HostStats> NewPlatformHostStats() { return std::make_unique<WindowsHostStats>(); }

// Uses the MachineGuid value that Windows keeps in the registry; failing to open the key and
// failing to read the value give separate error texts.
kv::Result<std::string> SystemID() {
  win32::RegKey key;
  if (LSTATUS st = key.Open(L"SOFTWARE\\Microsoft\\Cryptography"); st != ERROR_SUCCESS) {
    return ErrorFrom("open SOFTWARE\\Microsoft\\Cryptography", st);
  }
  std::string guid;
  if (LSTATUS st = key.String(L"MachineGuid", guid); st != ERROR_SUCCESS) return ErrorFrom("read MachineGuid", st);
  return guid;
}

}  // namespace kivet::system
