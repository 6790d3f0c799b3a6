// The POSIX volume source over a given statvfs, so tests can stand in for a mount that hangs.
#pragma once

#include <sys/statvfs.h>

#include <functional>
#include <memory>

#include "client/monitoring/fs/watcher.h"

namespace kivet::monitoring {

using StatvfsFn = std::function<int(const char* path, struct statvfs* out)>;
std::unique_ptr<VolumeSource> NewPosixVolumeSource(StatvfsFn statvfsFn);

}  // namespace kivet::monitoring
