/*
 * Turns the text of Linux host files into host facts and judges whether the machine is a virtual
 * guest or a host. The parsers go through their text line by line, skip lines they do not know and
 * keep no state between calls. The number helpers give a default for unreadable values instead of
 * failing; only the memory and CPU time parsers report an error, when their essential line is
 * absent. The virtualisation check runs the CPU parser on its evidence to look for one flag.
 */
#include "client/system/procfs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace kivet::system {
namespace {

// Reads the leading digits and ignores what follows, so 6x gives 6. No digits or a value too large
// for T gives the fallback.
template <class T>
T parseNumber(std::string_view s, T fallback = 0) {
  s = TrimSpace(s);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return fallback;
  return v;
}

double parseDouble(std::string_view s) {
  // from_chars for double is missing from some standard libraries this builds with.
  std::string copy(TrimSpace(s));
  // strtod needs a terminated string, hence the copy above; end left at its start means that no
  // number was read.
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() ? 0 : v;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::map<std::string, std::string> ParseOSRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    std::string key(TrimSpace(line.substr(0, eq)));
    std::string_view raw = TrimSpace(line.substr(eq + 1));
    std::string value;
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
      char q = raw[0];
      size_t i = 1;
      for (; i < raw.size() && raw[i] != q; ++i) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the value. In single quotes a backslash is plain text.
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
      if (i >= raw.size()) return;  // unterminated quote
    } else {
      value = raw;
    }
    // A repeated key keeps its last value.
    out[key] = value;
  });
  return out;
}

OSRelease PlatformFromOSRelease(std::string_view text) {
  // Distribution roots that name a family; derivatives list one of them in ID_LIKE.
  static constexpr std::array<std::string_view, 9> kRoots = {
      "debian", "rhel", "fedora", "suse", "arch", "alpine", "gentoo", "slackware", "nixos"};
  auto kv = ParseOSRelease(text);
  OSRelease r;
  r.platform = kv.count("ID") && !kv["ID"].empty() ? kv["ID"] : "linux";
  r.version = kv.count("VERSION_ID") ? kv["VERSION_ID"] : "";
  // The views point into r.platform and like, so neither may change before the loop below is done.
  // ID comes first and wins over ID_LIKE.
  std::vector<std::string_view> lineage{r.platform};
  std::string like = kv.count("ID_LIKE") ? kv["ID_LIKE"] : "";
  for (auto w : Fields(like)) lineage.push_back(w);
  for (auto name : lineage) {
    if (std::find(kRoots.begin(), kRoots.end(), name) != kRoots.end()) {
      r.family = std::string(name);
      return r;
    }
  }
  // No known root: the last name of ID_LIKE, or the platform itself when that is empty.
  r.family = std::string(lineage.back());
  return r;
}

std::vector<CPUInfoStat> ParseCPUInfo(std::string_view text) {
  std::vector<CPUInfoStat> out;
  CPUInfoStat* cur = nullptr;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
      // emplace_back may move the entries, so cur is set again after each one.
      cur = &out.back();
      cur->CPU = parseNumber<int32_t>(value);
      return;
    }
    if (cur == nullptr) return;  // lines before the first entry (some ARM kernels)
    if (key == "vendor_id" || key == "CPU implementer") {
      if (cur->VendorID.empty()) cur->VendorID = value;
    } else if (key == "cpu family" || key == "CPU architecture") {
      cur->Family = value;
    } else if (key == "model" || key == "CPU part") {
      // The key model overwrites, while CPU part only fills an empty field.
      if (key == "model" || cur->Model.empty()) cur->Model = value;
    } else if (key == "model name" || key == "Processor") {
      cur->ModelName = value;
    } else if (key == "stepping" || key == "CPU revision") {
      cur->Stepping = parseNumber<int32_t>(value);
    } else if (key == "physical id") {
      cur->PhysicalID = value;
    } else if (key == "core id") {
      cur->CoreID = value;
    } else if (key == "cpu cores") {
      cur->Cores = parseNumber<int32_t>(value);
    } else if (key == "cpu MHz") {
      cur->Mhz = parseDouble(value);
    } else if (key == "cache size") {
      // 12288 KB splits into two fields and the first is the number; an empty value has no field
      // to index and reads as 0.
      cur->CacheSize = parseNumber<int32_t>(Fields(value).empty() ? value : Fields(value)[0]);
    } else if (key == "flags" || key == "Features") {
      cur->Flags.clear();
      for (auto f : Fields(value)) cur->Flags.emplace_back(f);
    } else if (key == "microcode") {
      cur->Microcode = value;
    }
  });
  // A kernel that does not give the per-package core count: one logical CPU per entry.
  for (auto& c : out) {
    if (c.Cores == 0) c.Cores = 1;
  }
  return out;
}

kv::Result<VirtualMemoryStat> ParseMemInfo(std::string_view text) {
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, uint64_t, std::less<>> kb;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) return;
    kb[std::string(TrimSpace(line.substr(0, colon)))] = parseNumber<uint64_t>(f[0]);
  });
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = kb.find(k);
    return it == kb.end() ? 0 : it->second * 1024;
  };
  if (kb.find("MemTotal") == kb.end()) return kv::Error("meminfo: MemTotal missing");
  VirtualMemoryStat m;
  m.Total = get("MemTotal");
  m.Free = get("MemFree");
  m.Buffers = get("Buffers");
  m.Cached = get("Cached") + get("SReclaimable");
  m.Shared = get("Shmem");
  m.SwapTotal = get("SwapTotal");
  m.SwapFree = get("SwapFree");
  // Kernels before 3.14 have no MemAvailable; estimate it from what can be reclaimed.
  m.Available = kb.count("MemAvailable") ? get("MemAvailable") : m.Free + m.Buffers + m.Cached;
  // Without the cap the unsigned subtraction below would wrap to a huge number when Available
  // exceeds Total.
  m.Available = std::min(m.Available, m.Total);
  m.Used = m.Total - m.Available;
  m.UsedPercent = m.Total == 0 ? 0 : static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100;
  return m;
}

kv::Result<std::vector<CPUTimesStat>> ParseProcStat(std::string_view text, bool perCPU,
                                                    double ticksPerSecond) {
  std::vector<CPUTimesStat> out;
  if (ticksPerSecond <= 0) ticksPerSecond = 100;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty() || f[0].substr(0, 3) != "cpu") return;
    bool total = f[0] == "cpu";
    // Keeps the cpu line when perCPU is false and the cpuN lines when it is true.
    if (total == perCPU) return;
    CPUTimesStat t;
    t.CPU = total ? "cpu-total" : std::string(f[0]);
    // In the column order of the line, after the name: slot i takes field i + 1. A shorter line
    // leaves the later times untouched.
    double* slots[] = {&t.User, &t.Nice, &t.System, &t.Idle, &t.Iowait,
                       &t.Irq, &t.Softirq, &t.Steal, &t.Guest, &t.GuestNice};
    for (size_t i = 0; i < std::size(slots) && i + 1 < f.size(); ++i) {
      *slots[i] = static_cast<double>(parseNumber<uint64_t>(f[i + 1])) / ticksPerSecond;
    }
    out.push_back(std::move(t));
  });
  if (out.empty()) return kv::Error("stat: no cpu line");
  return out;
}

uint64_t ParseBootTime(std::string_view text) {
  uint64_t boot = 0;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() >= 2 && f[0] == "btime") boot = parseNumber<uint64_t>(f[1]);
  });
  return boot;
}

// Takes the first evidence that decides: the detection tool's answer, container marks, DMI names,
// the hypervisor flag, then loaded modules. Containers come before DMI because a container on a
// virtual machine can see that machine's hardware names too. Modules come last because a guest can
// load them as well.
VirtInfo ClassifyLinuxVirtualization(const VirtEvidence& e) {
  const VirtInfo unknown{"unknown", "unknown"};
  // Names systemd-detect-virt prints, put into the vocabulary the server knows from Windows.
  static const std::map<std::string, std::string, std::less<>> kDetectNames = {
      {"microsoft", "hyperv"}, {"oracle", "vbox"}, {"qemu", "kvm"}};
  auto hostRole = [&]() -> VirtInfo {
    // A loaded hypervisor module makes this machine a host.
    for (auto [mod, sys] : {std::pair{"kvm ", "kvm"}, std::pair{"vboxdrv ", "vbox"},
                            std::pair{"vmmon ", "vmware"}}) {
      bool found = false;
      // The space at the end of mod makes the match exact: kvm_intel does not count as kvm.
      ForEachLine(e.modules, [&](std::string_view line) { found = found || line.rfind(mod, 0) == 0; });
      if (found) return {sys, "host"};
    }
    return unknown;
  };

  if (e.detectVirtRan) {
    std::string name = AsciiLower(TrimSpace(e.detectVirt));
    // A tool that ran settles the matter, even with no output; the evidence further down is not
    // looked at.
    if (name.empty()) return unknown;
    if (name == "none") return hostRole();
    auto it = kDetectNames.find(name);
    // A name without an entry passes through in lower case, so kvm stays kvm while microsoft
    // becomes hyperv.
    return {it == kDetectNames.end() ? name : it->second, "guest"};
  }

  if (e.dockerEnv) return {"docker", "guest"};
  if (e.containerEnv) return {"podman", "guest"};
  for (auto [mark, sys] : {std::pair{"docker", "docker"}, std::pair{"lxc", "lxc"},
                           std::pair{"kubepods", "docker"}}) {
    if (contains(e.initCgroup, mark)) return {sys, "guest"};
  }

  bool hypervisorFlag = false;
  for (const auto& c : ParseCPUInfo(e.cpuinfo)) {
    hypervisorFlag = hypervisorFlag || std::find(c.Flags.begin(), c.Flags.end(), "hypervisor") != c.Flags.end();
  }
  std::string vendor = AsciiLower(TrimSpace(e.sysVendor));
  std::string product = AsciiLower(TrimSpace(e.productName));
  static const std::array<std::array<std::string_view, 3>, 9> kDMI = {{
      // vendor contains, or product contains, system
      {"qemu", "", "kvm"},
      {"", "kvm", "kvm"},
      {"vmware", "vmware", "vmware"},
      {"microsoft", "virtual machine", "hyperv"},
      {"innotek", "virtualbox", "vbox"},
      {"xen", "hvm domu", "xen"},
      {"amazon ec2", "", "kvm"},
      {"google", "google compute engine", "kvm"},
      {"parallels", "parallels", "parallels"},
  }};
  for (const auto& row : kDMI) {
    // An empty cell has to be skipped, since find reports an empty string as present in any text
    // and the row would match every machine.
    bool v = !row[0].empty() && contains(vendor, row[0]);
    bool p = !row[1].empty() && contains(product, row[1]);
    // Microsoft also makes physical machines: its vendor only counts with the VM product.
    if (row[2] == "hyperv") v = v && p;
    if (v || p) return {std::string(row[2]), "guest"};
  }
  // The CPU says that a hypervisor is there, but no name tells which.
  if (hypervisorFlag) return {"unknown", "guest"};
  return hostRole();
}

}  // namespace kivet::system
