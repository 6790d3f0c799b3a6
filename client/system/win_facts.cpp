#include "client/system/win_facts.h"

#include <charconv>

#include "lib/base/format.h"

namespace kivet::system {
namespace {

// A line of text holds `first` and, somewhere after it, `second` (the pattern "first.*second"
// where "." stops at line breaks).
bool lineMatches(std::string_view text, std::string_view first, std::string_view second) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t at = line.find(first);
    if (at != std::string_view::npos && line.find(second, at + first.size()) != std::string_view::npos) {
      return true;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

std::string WindowsPlatform(const WindowsVersionKey& key) {
  std::string platform = key.productName;
  const std::string_view ten = "Windows 10";
  size_t at = platform.find(ten);
  if (at != std::string::npos) {
    int64_t build = 0;
    const auto& b = key.currentBuildNumber;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), build);
    // Windows 11 kept the product name of Windows 10; its builds start at 22000.
    if (ec == std::errc() && p == b.data() + b.size() && build > 21999) {
      platform.replace(at, ten.size(), "Windows 11");
    }
  }
  if (platform.rfind("Microsoft", 0) != 0) platform = "Microsoft " + platform;
  if (key.csdVersion) platform += " " + *key.csdVersion;
  return platform;
}

std::string WindowsPlatformFamily(int productType) {
  switch (productType) {
    case 1: return "Standalone Workstation";
    case 2: return "Server (Domain Controller)";
    case 3: return "Server";
    default: return "";
  }
}

std::string WindowsPlatformVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t ubr) {
  return kv::Sprintf("%d.%d.%d.%d Build %d.%d", major, minor, build, ubr, build, ubr);
}

VirtInfo VirtInfoFromServicesList(std::string_view listing) {
  // The Hyper-V compute service runs only on a host, whatever else is listed.
  if (listing.find("vmcompute") != std::string_view::npos) return {"HyperV", "host"};
  struct Row {
    std::string_view service;
    const char* system;
  };
  static constexpr Row kGuestServices[] = {
      {"vmicheartbeat", "HyperV"}, {"VMTools", "VMware"}, {"QEMU-GA", "KVM"}};
  for (const auto& r : kGuestServices) {
    if (lineMatches(listing, "Running", r.service)) return {r.system, "guest"};
  }
  return {"unknown", "unknown"};
}

kv::Result<VirtInfo> VirtualizationFromPowershell(CommandRunner& runner, kv::Duration limit) {
  auto path = runner.LookPath("powershell.exe");
  if (!path) return path.error();
  // Not bound to the registration's short token: a cold PowerShell start takes seconds.
  auto ctx = kv::Context::WithTimeout(kv::Context::Background(), limit);
  RunOutput run = runner.Run(ctx, *path, {"-NoProfile", "-NonInteractive", "Get-Service"}, false);
  ctx->cancel();
  if (run.error) return kv::Errorf("error on %s %s: %s", *path, "Get-Service", run.err);
  return VirtInfoFromServicesList(run.out);
}

}  // namespace kivet::system
