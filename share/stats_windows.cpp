// Reads resident memory and thread count from Windows; a figure whose query fails keeps its
// default.
#define PSAPI_VERSION 2
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include "share/stats.h"

namespace kivet {

ProcessStats CurrentProcessStats() {
  ProcessStats s;
  PROCESS_MEMORY_COUNTERS pmc{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) s.memoryInUse = pmc.WorkingSetSize;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    // Thread32First fails unless the size is set beforehand.
    te.dwSize = sizeof te;
    int64_t n = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      // The snapshot holds the threads of all processes.
      if (te.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snap);
    if (n > 0) s.tasks = n;
  }
  return s;
}

}  // namespace kivet
