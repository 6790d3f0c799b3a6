// What registration needs to know of the host. The host-information provider feeds it; a
// fact that cannot be gathered is an error and the request carries its default instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/sync/context.h"

namespace kivet {

struct HostInfo {
  std::string OS;  // operating-system name: "windows", "linux"
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
};

struct VirtualizationInfo {
  std::string System;  // upper case, e.g. HYPERV
  std::string Role;    // "host", "guest", "unknown"
};

struct CPUEntry {
  std::string Family, Model, ModelName, VendorID;
};

struct CPUFacts {
  std::vector<CPUEntry> CPUs;
  int64_t LogicalCount = 0;
  kv::Error Err;  // whatever came back is still used
};

struct LocalIPs {
  std::optional<std::vector<std::string>> IPv4, IPv6;  // null only when listing failed
  kv::Error Err;
};

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual kv::Result<HostInfo> Info(const kv::ContextPtr& ctx) = 0;
  // The uname text, the OS description on systems other than Windows.
  virtual kv::Result<std::string> Uname(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<VirtualizationInfo> Virtualization(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<std::string> Hostname() = 0;
  virtual CPUFacts CPUInfo(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<uint64_t> MemoryTotal() = 0;
  virtual kv::Result<std::string> SystemID() = 0;
  virtual LocalIPs LocalIPAddresses() = 0;
  // "Platform Version" with the platform title-cased; "unknown" without host facts.
  virtual std::string OSFullName(const HostInfo* info) = 0;
  // "CET (UTC+01:00)".
  virtual std::string Timezone() = 0;
};

// Every fact unavailable; for builds without a host-information provider.
class NoHostFacts : public HostFacts {
 public:
  kv::Result<HostInfo> Info(const kv::ContextPtr&) override { return unavailable(); }
  kv::Result<std::string> Uname(const kv::ContextPtr&) override { return unavailable(); }
  kv::Result<VirtualizationInfo> Virtualization(const kv::ContextPtr&) override { return unavailable(); }
  kv::Result<std::string> Hostname() override { return unavailable(); }
  CPUFacts CPUInfo(const kv::ContextPtr&) override { return {{}, 0, unavailable()}; }
  kv::Result<uint64_t> MemoryTotal() override { return unavailable(); }
  kv::Result<std::string> SystemID() override { return unavailable(); }
  LocalIPs LocalIPAddresses() override { return {std::nullopt, std::nullopt, unavailable()}; }
  std::string OSFullName(const HostInfo*) override { return "unknown"; }
  std::string Timezone() override { return "unknown"; }

 private:
  static kv::Error unavailable() { return kv::Error("host facts are not available in this build"); }
};

}  // namespace kivet
