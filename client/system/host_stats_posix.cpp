// Host facts from Linux's /proc, /sys and /etc files and a few system calls.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/system/procfs.h"
#include "client/system/text.h"
#include "client/system/sysinfo.h"
#include "lib/base/format.h"

namespace kivet::system {
namespace {

// Host files are small; a bound keeps a misbehaving pseudo-file from growing memory.
constexpr size_t kMaxFileSize = 4 << 20;

// Reads in blocks until the end instead of asking for the size first, since /proc files commonly
// report a size of zero.
kv::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kv::Errorf("open %s: %s", path, std::strerror(errno));
  std::string text;
  char buf[8192];
  // The last, partly filled block makes read() fail yet still delivers bytes, so gcount() must be
  // tested as well. The following read delivers nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after the append, so the text can exceed the bound by up to one block before the read
    // is given up; a file of exactly the bound is accepted.
    if (text.size() > kMaxFileSize) return kv::Errorf("read %s: file too large", path);
  }
  return text;
}

// For optional sources: a failed read gives the fallback, but an empty file that could be read
// gives the empty text.
std::string readOr(const std::string& path, std::string fallback = "") {
  auto r = readFile(path);
  return r ? std::move(*r) : std::move(fallback);
}

bool exists(const char* path) {
  // With an error code the check does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

// Processes are the entries of /proc whose names are all digits. Processes come and go during the
// walk, so the count is a snapshot; an error ends the walk and leaves the count reached so far.
uint64_t countProcesses() {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

class LinuxHostStats : public HostStats {
 public:
  kv::Result<std::vector<CPUInfoStat>> CPUEntries(const kv::ContextPtr&) override {
    auto text = readFile("/proc/cpuinfo");
    if (!text) return text.error();
    return ParseCPUInfo(*text);
  }

  kv::Result<int> LogicalCount(const kv::ContextPtr&) override {
    // sysconf returns -1 on failure, so anything below 1 is refused. Only processors currently
    // online are counted.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return kv::Error("could not get the number of logical CPUs");
    return static_cast<int>(n);
  }

  kv::Result<std::vector<CPUTimesStat>> CPUTimes(const kv::ContextPtr&, bool perCPU) override {
    auto text = readFile("/proc/stat");
    if (!text) return text.error();
    long ticks = sysconf(_SC_CLK_TCK);
    // /proc/stat counts in clock ticks, and the parser needs ticks per second to get seconds. With
    // 100 per second, 250 ticks are 2.5 seconds; 100 is also used when the system gives no rate.
    return ParseProcStat(*text, perCPU, ticks > 0 ? static_cast<double>(ticks) : 100.0);
  }

  // Only a failing host name or uname call fails the whole report. The other sources are optional
  // and leave their fields empty or at their defaults when they cannot be read.
  kv::Result<HostInfoStat> HostInfo(const kv::ContextPtr&) override {
    HostInfoStat h;
    auto name = Hostname();
    if (!name) return name.error();
    h.Hostname = *name;
    struct utsname u {};
    if (uname(&u) != 0) return kv::Errorf("uname: %s", std::strerror(errno));
    h.OS = u.sysname;
    // uname says "Linux", while code that compares OS expects lower-case names such as "linux".
    h.OS = AsciiLower(h.OS);
    h.KernelVersion = u.release;
    h.KernelArch = u.machine;
    // The inner call is evaluated first, so both files are read, but the text from /usr/lib is
    // used only if /etc/os-release cannot be read.
    std::string osRelease = readOr("/etc/os-release", readOr("/usr/lib/os-release"));
    OSRelease rel = PlatformFromOSRelease(osRelease);
    h.Platform = rel.platform;
    h.PlatformFamily = rel.family;
    h.PlatformVersion = rel.version;
    h.BootTime = ParseBootTime(readOr("/proc/stat"));
    std::istringstream uptime(readOr("/proc/uptime"));
    double up = 0;
    // The first number in the file is the uptime in seconds; its fraction is cut off, so 351.87
    // becomes 351.
    if (uptime >> up) h.Uptime = static_cast<uint64_t>(up);
    h.Procs = countProcesses();
    auto id = SystemID();
    if (id) h.HostID = *id;
    return h;
  }

  kv::Result<std::string> Hostname() override {
    char buf[256] = {};
    // The last byte is held back and stays zero, so the name is terminated even if gethostname
    // cuts it off.
    if (gethostname(buf, sizeof buf - 1) != 0) return kv::Errorf("gethostname: %s", std::strerror(errno));
    return std::string(buf);
  }

  kv::Result<std::vector<InterfaceAddr>> InterfaceAddrs() override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return kv::Errorf("getifaddrs: %s", std::strerror(errno));
    std::vector<InterfaceAddr> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface may have an entry without any address.
      if (a->ifa_addr == nullptr) continue;
      InterfaceAddr addr;
      if (a->ifa_addr->sa_family == AF_INET) {
        // The address bytes are already in network order, so they are copied as they lie in
        // memory.
        auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
        addr.IP.assign(p, p + 4);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        addr.IP.assign(p, p + 16);
      } else {
        continue;  // link-layer entries
      }
      addr.PrefixLen = prefixLength(a->ifa_netmask);
      out.push_back(std::move(addr));
    }
    // The entries were copied into out, so nothing refers to the list once it is freed.
    freeifaddrs(list);
    return out;
  }

  kv::Result<VirtualMemoryStat> Memory(const kv::ContextPtr&) override {
    auto text = readFile("/proc/meminfo");
    if (!text) return text.error();
    return ParseMemInfo(*text);
  }

  LocalTime Now() override {
    LocalTime now;
    now.Time = std::chrono::system_clock::now();
    now.Civil = kv::ToLocal(now.Time);
    // Civil time and zone name are both derived from the one instant taken above, so they agree
    // even if a daylight saving change happens during the call.
    time_t secs = std::chrono::system_clock::to_time_t(now.Time);
    struct tm tm {};
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_zone != nullptr) now.Zone = tm.tm_zone;
    return now;
  }

  // Collects evidence and leaves the verdict to ClassifyLinuxVirtualization. The systemd tool is
  // asked first; if it is not installed or prints nothing but blanks, files and container markers
  // are gathered instead.
  kv::Result<VirtInfo> Virtualization(const kv::ContextPtr& ctx, CommandRunner& runner) override {
    VirtEvidence e;
    auto detect = runner.LookPath("systemd-detect-virt");
    if (detect) {
      // It exits 1 after printing "none"; only what it printed matters.
      RunOutput run = runner.Run(ctx, *detect, {}, false);
      e.detectVirt = run.out;
      e.detectVirtRan = !TrimSpace(run.out).empty();
    }
    if (!e.detectVirtRan) {
      // Sources that cannot be read stay empty, so one unreadable file does not end the detection.
      e.cpuinfo = readOr("/proc/cpuinfo");
      e.sysVendor = readOr("/sys/class/dmi/id/sys_vendor");
      e.productName = readOr("/sys/class/dmi/id/product_name");
      e.dockerEnv = exists("/.dockerenv");
      e.containerEnv = exists("/run/.containerenv");
      e.initCgroup = readOr("/proc/1/cgroup");
    }
    // The module list is gathered in both cases, even when the tool gave an answer.
    e.modules = readOr("/proc/modules");
    return ClassifyLinuxVirtualization(e);
  }
};

}  // namespace

std::unique_ptr<HostStats> NewPlatformHostStats() { return std::make_unique<LinuxHostStats>(); }

// Tries the two usual places of the machine id in order and returns the first that is not blank,
// without surrounding white space. If neither serves, the error reported is that of the first
// path, even when the second failed differently.
kv::Result<std::string> SystemID() {
  kv::Error first;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = readFile(path);
    if (!text) {
      if (!first) first = text.error();
      continue;
    }
    std::string id(TrimSpace(*text));
    if (!id.empty()) return id;
    if (!first) first = kv::Errorf("%s is empty", path);
  }
  return first;
}

}  // namespace kivet::system
