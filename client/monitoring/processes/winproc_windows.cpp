// Windows processes: the native snapshot with its threads, command lines from the process
// environment blocks, top-level windows and the hung-window test.
#include <windows.h>

#include "client/monitoring/processes/handler.h"
#include "pkg/winapi/winapi.h"

namespace kivet::monitoring {
namespace {

// Fills the portable samples from winapi calls. Each Snapshot queries the system afresh; only the
// window enumerator is kept between calls.
class WindowsProcesses : public ProcessSource {
 public:
  kv::Result<std::vector<ProcSample>> Snapshot() override {
    auto snap = winapi::GetSystemProcessInformation(false);
    if (!snap) return snap.error();
    std::vector<ProcSample> out;
    out.reserve(snap->processes.size());
    for (const auto& [pid, p] : snap->processes) {
      // Threads sit in a separate map keyed by PID. A process without an entry there is still
      // listed, and AllThreadsSuspended then gets a null pointer.
      auto threads = snap->threads.find(pid);
      ProcSample s;
      s.PID = pid;
      s.ParentPID = p.InheritedFromUniqueProcessID;
      s.Name = p.ImageName;
      s.CPUTime = p.KernelTime + p.UserTime;
      // RSS takes the private part of the working set, while WorkingSet below also counts pages
      // shared with other processes.
      s.RSS = uint64_t(p.WorkingSetPrivateSize);
      s.VMS = p.VirtualSize;
      s.WorkingSet = p.WorkingSetSize;
      s.Suspended = winapi::AllThreadsSuspended(threads != snap->threads.end() ? &threads->second : nullptr);
      out.push_back(std::move(s));
    }
    return out;
  }
  // Only the PID of the sample is used: the command line is looked up now, not taken from the
  // snapshot.
  kv::Result<std::string> CommandLine(const ProcSample& p) override { return winapi::GetProcessCommandLine(p.PID); }
  kv::Result<std::map<uint64_t, uint64_t>> Windows() override { return enumerator_->Enumerate(); }
  kv::Result<bool> IsHung(uint64_t window) override { return winapi::IsHangWindow(window); }
  int LogicalProcessors() override {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return int(si.dwNumberOfProcessors);
  }

 private:
  // Created once with the source and reused by each Windows() call.
  std::unique_ptr<winapi::WindowsEnumerator> enumerator_ = winapi::NewWindowsEnumerator();
};

}  // namespace

// Windows has no kernel threads among its processes.
std::unique_ptr<ProcessSource> NewPlatformProcessSource(bool) { return std::make_unique<WindowsProcesses>(); }

}  // namespace kivet::monitoring
