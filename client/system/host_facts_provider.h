// The host facts of registration, read from this platform's SysInfo.
#pragma once

#include <memory>

#include "client/host_facts.h"
#include "client/system/sysinfo.h"

namespace kivet {

// HostFacts over a shared SysInfo. It caches nothing itself, so repeated calls ask SysInfo again.
class SysInfoHostFacts : public HostFacts {
 public:
  // The pointer must not be null: the methods dereference it without a check.
  explicit SysInfoHostFacts(std::shared_ptr<system::SysInfo> info) : info_(std::move(info)) {}

  kv::Result<HostInfo> Info(const kv::ContextPtr& ctx) override;
  kv::Result<std::string> Uname(const kv::ContextPtr& ctx) override;
  kv::Result<VirtualizationInfo> Virtualization(const kv::ContextPtr& ctx) override;
  kv::Result<std::string> Hostname() override { return info_->Hostname(); }
  CPUFacts CPUInfo(const kv::ContextPtr& ctx) override;
  kv::Result<uint64_t> MemoryTotal() override;
  // Goes to the platform's free function, not through info_, so a SysInfo built on fakes does not
  // change this answer.
  kv::Result<std::string> SystemID() override { return system::SystemID(); }
  LocalIPs LocalIPAddresses() override;
  std::string OSFullName(const HostInfo* info) override;
  std::string Timezone() override;

  // The reference is valid only while some owner keeps the SysInfo alive.
  system::SysInfo& sysInfo() { return *info_; }

 private:
  std::shared_ptr<system::SysInfo> info_;
};

}  // namespace kivet
