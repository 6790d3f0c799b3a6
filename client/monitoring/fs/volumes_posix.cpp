// Linux volumes: /proc/self/mountinfo and statvfs. A statvfs on a network or FUSE mount whose
// server does not answer can block for as long as the kernel likes, so each runs on a helper
// thread the caller waits for until its deadline; while one is still stuck, later queries of the
// same mount point wait for that one instead of starting another, so a dead mount holds one
// thread, not one per measurement.
#include <sys/statvfs.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/monitoring/fs/volumes_posix.h"
#include "lib/base/format.h"
#include "lib/base/syserror.h"

namespace kivet::monitoring {
namespace {

struct Query {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;     // guarded by mu
  UsageStat usage;       // guarded by mu
  int err = 0;           // guarded by mu
};

UsageStat fromStatvfs(const struct statvfs& s) {
  UsageStat u;
  u.Total = uint64_t(s.f_blocks) * s.f_frsize;
  u.Free = uint64_t(s.f_bavail) * s.f_frsize;
  u.Used = (uint64_t(s.f_blocks) - s.f_bfree) * s.f_frsize;
  // As df: used against what non-root users can have.
  double denom = double(u.Used) + double(u.Free);
  u.UsedPercent = denom > 0 ? double(u.Used) / denom * 100 : 0;
  u.InodesTotal = s.f_files;
  u.InodesFree = s.f_ffree;
  u.InodesUsed = s.f_files >= s.f_ffree ? s.f_files - s.f_ffree : 0;
  u.InodesUsedPercent = s.f_files > 0 ? double(u.InodesUsed) / double(s.f_files) * 100 : 0;
  return u;
}

class LinuxVolumes : public VolumeSource {
 public:
  explicit LinuxVolumes(StatvfsFn statvfsFn) : statvfs_(std::move(statvfsFn)) {}

  PartitionList Partitions(const kv::ContextPtr&) override {
    PartitionList out;
    std::ifstream f("/proc/self/mountinfo");
    if (!f) {
      out.err = kv::Errorf("open /proc/self/mountinfo: %s", std::strerror(errno));
      return out;
    }
    std::stringstream text;
    text << f.rdbuf();
    out.partitions = ParseMountInfo(text.str());
    return out;
  }

  kv::Result<UsageStat> Usage(const kv::ContextPtr& ctx, const std::string& mountpoint) override {
    std::shared_ptr<Query> q;
    {
      std::lock_guard lk(state_->mu);
      auto& slot = state_->inflight[mountpoint];
      if (!slot) {
        slot = std::make_shared<Query>();
        std::thread([state = state_, q = slot, mountpoint, fn = statvfs_] {
          struct statvfs s{};
          int rc = fn(mountpoint.c_str(), &s);
          int err = rc == 0 ? 0 : errno;
          {
            std::lock_guard lk(q->mu);
            q->done = true;
            q->err = err;
            if (rc == 0) q->usage = fromStatvfs(s);
          }
          q->cv.notify_all();
          std::lock_guard lk(state->mu);
          auto it = state->inflight.find(mountpoint);
          if (it != state->inflight.end() && it->second == q) state->inflight.erase(it);
        }).detach();
      }
      q = slot;
    }
    kv::ScopedCallback wake(ctx, [q] {
      std::lock_guard lk(q->mu);
      q->cv.notify_all();
    });
    std::unique_lock lk(q->mu);
    q->cv.wait(lk, [&] { return q->done || ctx->done(); });
    if (!q->done) return ctx->err();
    if (q->err) return kv::PathError("statvfs", mountpoint, std::error_code(q->err, std::system_category()));
    return q->usage;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Query>> inflight;  // guarded by mu
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  StatvfsFn statvfs_;
};

}  // namespace

std::unique_ptr<VolumeSource> NewPosixVolumeSource(StatvfsFn statvfsFn) {
  return std::make_unique<LinuxVolumes>(std::move(statvfsFn));
}

std::unique_ptr<VolumeSource> NewPlatformVolumeSource() {
  return NewPosixVolumeSource([](const char* path, struct statvfs* out) { return ::statvfs(path, out); });
}

}  // namespace kivet::monitoring
