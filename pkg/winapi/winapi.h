// The native Windows calls of the monitoring layer. Windows builds only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/winapi/layout.h"

namespace kivet::winapi {

// The system-wide process snapshot with its threads (unless skipped).
kv::Result<Snapshot> GetSystemProcessInformation(bool skipThreads);
// The command line from the process environment block; opening a protected process fails.
kv::Result<std::string> GetProcessCommandLine(uint64_t pid);

// Process id to its last enumerated top-level window. Not for two tasks at once.
class WindowsEnumerator {
 public:
  kv::Result<std::map<uint64_t, uint64_t>> Enumerate();

 private:
  std::map<uint64_t, uint64_t>* current_ = nullptr;
  static int __stdcall callback(void* window, intptr_t self);
};
std::unique_ptr<WindowsEnumerator> NewWindowsEnumerator();
kv::Result<bool> IsHangWindow(uint64_t window);

// The raw target of a drive ("C:"), 256 UTF-16 characters; error "while QueryDosDevice call: %v".
kv::Result<std::vector<uint8_t>> QueryDosDevice(const std::string& drive);
// The counters of one interface by its index.
kv::Result<IfCounters> GetIfEntry2(uint32_t index);

// Lines of the process-wide secondary log (standard error), tagged package=winapi; debug
// lines are dropped.
void LogWarn(const std::string& msg);

}  // namespace kivet::winapi
