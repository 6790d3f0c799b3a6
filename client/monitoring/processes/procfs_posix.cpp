// Linux processes from /proc: one read of /proc/<pid>/stat per process for the snapshot and one
// of /proc/<pid>/cmdline for each process that is sent. Raw reads into a stack buffer keep a
// host with thousands of processes cheap.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "client/monitoring/processes/handler.h"
#include "lib/base/format.h"

namespace kivet::monitoring {
namespace {

constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// The file's bytes up to max; -1 when it cannot be opened or read.
ssize_t readSmall(const char* path, char* buf, size_t max) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, buf, max);
  ::close(fd);
  return n;
}

class ProcFS : public ProcessSource {
 public:
  explicit ProcFS(bool kernelTasks)
      : kernelTasks_(kernelTasks), ticks_(sysconf(_SC_CLK_TCK)), page_(uint64_t(sysconf(_SC_PAGESIZE))) {
    if (ticks_ <= 0) ticks_ = 100;
  }

  kv::Result<std::vector<ProcSample>> Snapshot() override {
    DIR* d = ::opendir("/proc");
    if (!d) return kv::Errorf("open /proc: %s", std::strerror(errno));
    std::vector<ProcSample> out;
    out.reserve(512);
    char path[64], buf[1024];
    while (dirent* e = ::readdir(d)) {
      uint64_t pid = 0;
      auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), pid);
      if (ec != std::errc() || *end != 0) continue;
      std::snprintf(path, sizeof path, "/proc/%llu/stat", static_cast<unsigned long long>(pid));
      ssize_t n = readSmall(path, buf, sizeof buf);
      PidStat st;
      // Gone since the listing: it simply is not in this measurement.
      if (n <= 0 || !ParsePidStat(std::string_view(buf, size_t(n)), st)) continue;
      if (!kernelTasks_ && (st.flags & kKernelThreadFlag)) continue;
      ProcSample s;
      s.PID = pid;
      s.ParentPID = st.ppid;
      s.Name = std::move(st.comm);
      s.CPUTime = int64_t((st.utime + st.stime) * 10000000 / uint64_t(ticks_));
      s.RSS = st.rssPages * page_;
      s.VMS = st.vsize;
      s.WorkingSet = s.RSS;
      s.Suspended = st.state == 'T' || st.state == 't';
      out.push_back(std::move(s));
    }
    ::closedir(d);
    return out;
  }

  kv::Result<std::string> CommandLine(const ProcSample& p) override {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%llu/cmdline", static_cast<unsigned long long>(p.PID));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kv::Errorf("open %s: %s", path, std::strerror(errno));
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return kv::Errorf("read %s: %s", path, std::strerror(err));
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    ::close(fd);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    for (char& c : out) {
      if (c == '\0') c = ' ';
    }
    return out;
  }

  kv::Result<std::map<uint64_t, uint64_t>> Windows() override { return std::map<uint64_t, uint64_t>{}; }
  kv::Result<bool> IsHung(uint64_t) override { return false; }
  int LogicalProcessors() override { return int(sysconf(_SC_NPROCESSORS_ONLN)); }

 private:
  bool kernelTasks_;
  long ticks_;
  uint64_t page_;
};

}  // namespace

std::unique_ptr<ProcessSource> NewPlatformProcessSource(bool kernelTasks) { return std::make_unique<ProcFS>(kernelTasks); }

}  // namespace kivet::monitoring
