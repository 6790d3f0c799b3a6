// The registration record the agent sends as "new_connection" after every handshake, and
// the operations that gather it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/host_facts.h"
#include "lib/sync/context.h"
#include "share/clientconfig/config.h"
#include "share/json.h"
#include "share/logger/logger.h"
#include "share/models/remote.h"

namespace kivet {

// Keys are the member names, in this order (the server reads them so).
struct ConnectionRequest {
  std::string ID;
  std::string Name;
  std::string SessionID;
  std::string OS;
  std::string OSFullName;
  std::string OSVersion;
  std::string OSVirtualizationSystem;
  std::string OSVirtualizationRole;
  std::string OSArch;
  std::string OSFamily;
  std::string OSKernel;
  std::string Version;
  std::string Hostname;
  std::string CPUFamily;
  std::string CPUModel;
  std::string CPUModelName;
  std::string CPUVendor;
  int64_t NumCPUs = 0;
  uint64_t MemoryTotal = 0;
  std::string Timezone;
  std::optional<std::vector<std::string>> IPv4;
  std::optional<std::vector<std::string>> IPv6;
  StringList Tags;
  StringMap Labels;
  std::optional<std::vector<Remote>> Remotes;
  Json ClientConfiguration;  // the record's JSON form, secrets masked
};

Json ConnectionRequestToJSON(const ConnectionRequest& r);

// What the Client contributes; tags and labels copied under the Client's read lock.
struct ConnectionRequestInput {
  const Config* config = nullptr;
  std::string sessionID;
  StringList tags;
  StringMap labels;
};

// Gathers the record; the facts come fresh from the host on every call. A missing fact is
// logged and keeps its default; only an unusable id or name fails.
kv::Result<ConnectionRequest> BuildConnectionRequest(const kv::ContextPtr& ctx, const ConnectionRequestInput& in,
                                                     HostFacts& facts, const Logger& logger);

// The OS description: Windows from its platform facts, elsewhere the uname text.
kv::Result<std::string> GetOS(const kv::ContextPtr& ctx, HostFacts& facts, const HostInfo* info);


}  // namespace kivet
