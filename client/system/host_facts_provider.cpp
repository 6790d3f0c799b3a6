/*
 * Adapts the platform's SysInfo reports to the HostFacts interface that registration reads. A call
 * asks the shared SysInfo object, hands back its error unchanged when there is one, and otherwise
 * copies the needed fields into the client's own types. Address, name and zone texts are left to
 * the helpers of the system namespace.
 */
#include "client/system/host_facts_provider.h"

#include "client/system/host_facts.h"

namespace kivet {

namespace {
// Fills just the four fields both types share; the rest keep their defaults, which is enough for
// getOSFullName.
system::HostInfoStat toStat(const HostInfo& h) {
  system::HostInfoStat s;
  s.OS = h.OS;
  s.Platform = h.Platform;
  s.PlatformFamily = h.PlatformFamily;
  s.PlatformVersion = h.PlatformVersion;
  return s;
}
}  // namespace

kv::Result<HostInfo> SysInfoHostFacts::Info(const kv::ContextPtr& ctx) {
  auto s = info_->HostInfo(ctx);
  if (!s) return s.error();
  return HostInfo{s->OS, s->Platform, s->PlatformFamily, s->PlatformVersion};
}

kv::Result<std::string> SysInfoHostFacts::Uname(const kv::ContextPtr& ctx) {
  auto u = info_->Uname(ctx);
  if (u.err) return u.err;
  return u.text;
}

kv::Result<VirtualizationInfo> SysInfoHostFacts::Virtualization(const kv::ContextPtr& ctx) {
  auto v = info_->VirtualizationInfo(ctx);
  if (!v) return v.error();
  return VirtualizationInfo{v->system, v->role};
}

// An error does not stop the copying: entries and count that were obtained travel along with Err,
// so callers must check Err themselves.
CPUFacts SysInfoHostFacts::CPUInfo(const kv::ContextPtr& ctx) {
  auto r = info_->CPUInfo(ctx);
  CPUFacts f;
  for (const auto& c : r.info.CPUs) f.CPUs.push_back({c.Family, c.Model, c.ModelName, c.VendorID});
  f.LogicalCount = r.info.NumCores;
  f.Err = r.err;
  return f;
}

kv::Result<uint64_t> SysInfoHostFacts::MemoryTotal() {
  // The interface passes no context here, so the caller cannot cancel this read.
  auto m = info_->MemoryStats(kv::Context::Background());
  if (!m) return m.error();
  return m->Total;
}

LocalIPs SysInfoHostFacts::LocalIPAddresses() {
  auto ips = system::localIPAddresses(*info_);
  return LocalIPs{ips.ipv4, ips.ipv6, ips.err};
}

std::string SysInfoHostFacts::OSFullName(const HostInfo* info) {
  // A null pointer becomes the "no facts" case, whose text is "unknown".
  if (!info) return system::getOSFullName(std::nullopt);
  return system::getOSFullName(toStat(*info));
}

std::string SysInfoHostFacts::Timezone() { return system::getTimezone(*info_); }

}  // namespace kivet
