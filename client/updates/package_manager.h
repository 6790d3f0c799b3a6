// An update source: where the pending updates of this host come from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/updates/updates_status.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet {

class PackageManager {
 public:
  virtual ~PackageManager() = default;
  virtual bool IsAvailable(const kv::ContextPtr& ctx) = 0;
  // May take minutes (a Windows Update search); ends early when ctx ends.
  virtual kv::Result<UpdatesStatus> GetUpdatesStatus(const kv::ContextPtr& ctx, const Logger& logger) = 0;
  // The type's name, for the "Using %v for updates" line.
  virtual std::string TypeName() const = 0;
};

// The sources of this build, in the order they are tried.
std::vector<std::shared_ptr<PackageManager>> PackageManagers();

}  // namespace kivet
