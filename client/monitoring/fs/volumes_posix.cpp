// Linux volumes: /proc/self/mountinfo and statvfs, bounded by the caller's deadline.
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "client/monitoring/fs/bounded_usage.h"
#include "client/monitoring/fs/volumes_posix.h"
#include "lib/base/format.h"
#include "lib/base/syserror.h"

namespace kivet::monitoring {
namespace {

// Free counts the blocks open to non-root users and Used those not free at all, so the two can add
// up to less than Total. With 100 blocks of 4096 bytes, 40 free and 30 available, Used is 245760
// and Free 122880, which gives 66.67 percent used, not 60.
UsageStat fromStatvfs(const struct statvfs& s) {
  UsageStat u;
  u.Total = uint64_t(s.f_blocks) * s.f_frsize;
  u.Free = uint64_t(s.f_bavail) * s.f_frsize;
  u.Used = (uint64_t(s.f_blocks) - s.f_bfree) * s.f_frsize;
  // As df: used against what non-root users can have.
  double denom = double(u.Used) + double(u.Free);
  // A file system that reports no blocks would otherwise divide zero by zero.
  u.UsedPercent = denom > 0 ? double(u.Used) / denom * 100 : 0;
  u.InodesTotal = s.f_files;
  u.InodesFree = s.f_ffree;
  // The counts are unsigned, so more free than total inodes would wrap to a huge number.
  u.InodesUsed = s.f_files >= s.f_ffree ? s.f_files - s.f_ffree : 0;
  u.InodesUsedPercent = s.f_files > 0 ? double(u.InodesUsed) / double(s.f_files) * 100 : 0;
  return u;
}

class LinuxVolumes : public VolumeSource {
 public:
  explicit LinuxVolumes(StatvfsFn statvfsFn)
      : bounded_([fn = std::move(statvfsFn)](const std::string& mountpoint) -> kv::Result<UsageStat> {
          struct statvfs s{};
          if (fn(mountpoint.c_str(), &s) != 0) {
            // errno belongs to the thread, so it is turned into an error here on the helper thread
            // that made the call.
            return kv::PathError("statvfs", mountpoint, std::error_code(errno, std::system_category()));
          }
          return fromStatvfs(s);
        }) {}

  PartitionList Partitions(const kv::ContextPtr&) override {
    PartitionList out;
    std::ifstream f("/proc/self/mountinfo");
    if (!f) {
      // Without warningsOnly this error makes the watcher give up the whole measurement.
      out.err = kv::Errorf("open /proc/self/mountinfo: %s", std::strerror(errno));
      return out;
    }
    std::stringstream text;
    text << f.rdbuf();
    out.partitions = ParseMountInfo(text.str());
    return out;
  }

  kv::Result<UsageStat> Usage(const kv::ContextPtr& ctx, const std::string& mountpoint) override {
    return bounded_.Usage(ctx, mountpoint);
  }

 private:
  BoundedUsage bounded_;
};

}  // namespace

// statvfsFn runs on detached threads that can outlive the source, so whatever it refers to must
// live until its last call returns.
std::unique_ptr<VolumeSource> NewPosixVolumeSource(StatvfsFn statvfsFn) {
  return std::make_unique<LinuxVolumes>(std::move(statvfsFn));
}

std::unique_ptr<VolumeSource> NewPlatformVolumeSource() {
  return NewPosixVolumeSource([](const char* path, struct statvfs* out) { return ::statvfs(path, out); });
}

}  // namespace kivet::monitoring
