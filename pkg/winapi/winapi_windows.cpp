/*
 * Looks up the native procedures once at run time and feeds what they return to the parsers of
 * layout.h. Snapshots and command lines first pass the loader checks, because the procedure
 * pointers are null when a lookup failed. The command line route opens the process, asks for its
 * basic information and then follows addresses in the other process through readMemory. Window,
 * drive and interface queries call the system directly. winsock2.h has to precede windows.h, which
 * may otherwise pull in the older, conflicting socket header.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstring>

#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"
#include "pkg/winapi/winapi.h"

namespace kivet::winapi {
namespace {

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using ReadProcessMemoryFn = BOOL(WINAPI*)(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T*);

// A pointer is null exactly when state holds an error for it or for its library, so call
// CheckKernel32 or CheckNtdll before using one.
struct Loader {
  LoaderState state;
  NtQuerySystemInformationFn querySystemInformation = nullptr;
  NtQueryInformationProcessFn queryInformationProcess = nullptr;
  ReadProcessMemoryFn readProcessMemory = nullptr;
};

// Looked up once; a missing piece is reported by the call that needs it.
const Loader& loader() {
  // Initialisation of a local static runs once even with several threads calling. A failure is
  // remembered as well: nothing is looked up again until the process restarts. The libraries are
  // never released, so the pointers stay valid.
  static const Loader l = [] {
    Loader l;
    HMODULE k = LoadLibraryW(L"kernel32.dll");
    if (!k) {
      l.state.kernel32 = kv::Error(kv::LastWinErrorText());
    } else if (!(l.readProcessMemory = reinterpret_cast<ReadProcessMemoryFn>(
                     reinterpret_cast<void*>(GetProcAddress(k, "ReadProcessMemory"))))) {
      l.state.readProcessMemory = kv::Error(kv::LastWinErrorText());
    }
    // Independent of the kernel32 result, so a snapshot can still work when ReadProcessMemory is
    // missing.
    HMODULE n = LoadLibraryW(L"Ntdll.dll");
    if (!n) {
      l.state.ntdll = kv::Error(kv::LastWinErrorText());
    } else {
      l.querySystemInformation = reinterpret_cast<NtQuerySystemInformationFn>(
          reinterpret_cast<void*>(GetProcAddress(n, "NtQuerySystemInformation")));
      // The error text is taken before the next lookup, which could overwrite the thread's last
      // error.
      if (!l.querySystemInformation) l.state.querySystemInformation = kv::Error(kv::LastWinErrorText());
      l.queryInformationProcess = reinterpret_cast<NtQueryInformationProcessFn>(
          reinterpret_cast<void*>(GetProcAddress(n, "NtQueryInformationProcess")));
      if (!l.queryInformationProcess) l.state.queryInformationProcess = kv::Error(kv::LastWinErrorText());
    }
    return l;
  }();
  return l;
}

// Gives either all size bytes or an error: ReadProcessMemory reports failure when part of the
// range cannot be read.
kv::Result<std::vector<uint8_t>> readMemory(HANDLE h, uint64_t address, size_t size) {
  if (auto err = CheckKernel32(loader().state)) return err;
  std::vector<uint8_t> buf(size);
  SIZE_T got = 0;
  if (!loader().readProcessMemory(h, reinterpret_cast<LPCVOID>(address), buf.data(), size, &got)) {
    return kv::Errorf("winapi call to ReadProcessMemory returned %d. err: %s", 0, kv::LastWinErrorText());
  }
  return buf;
}

}  // namespace

// The message is passed as an argument, not as the format, so percent signs in it are printed as
// they are.
void LogWarn(const std::string& msg) { std::fprintf(stderr, "level=warn package=winapi msg=%s\n", msg.c_str()); }

kv::Result<Snapshot> GetSystemProcessInformation(bool skipThreads) {
  if (auto err = CheckNtdll(loader().state)) return err;
  constexpr ULONG kSystemProcessInformation = 5;
  auto buf = QuerySnapshotBuffer(
      [](uint8_t* data, uint32_t size, uint32_t* required) {
        // ULONG and uint32_t are different types here, so the call gets its own variable and the
        // value is copied over.
        ULONG need = 0;
        LONG status = loader().querySystemInformation(kSystemProcessInformation, data, size, &need);
        *required = need;
        return int32_t(status);
      },
      [](int32_t status) { return kv::WinErrorText(ULONG(status)); });
  if (!buf) return buf.error();
  // The system stored the image names as absolute addresses inside this very buffer, so its real
  // address is the base and it must stay alive until parsing ends.
  auto snap = ParseSystemProcessInformation(ByteView(buf->data.get(), buf->size),
                                            reinterpret_cast<uintptr_t>(buf->data.get()), skipThreads);
  // Repeated process ids make the two counts differ. This only logs; the snapshot is still
  // returned.
  if (snap.ok() && snap->walked != snap->processes.size()) {
    LogWarn(kv::Sprintf("parsing information failed: Returned %d processes, saved %d", snap->walked, snap->processes.size()));
  }
  return snap;
}

kv::Result<std::string> GetProcessCommandLine(uint64_t pid) {
  HANDLE h = OpenProcess(0x1F0FFF, FALSE, DWORD(pid));
  if (!h) return kv::Error(kv::LastWinErrorText());
  // Declared right after the handle is opened, so every later return closes it. The result is
  // already built when the destructor runs, so a failed close can only be logged.
  struct Closer {
    HANDLE h;
    ~Closer() {
      if (!CloseHandle(h)) LogWarn(kv::Sprintf("there was error closing process handle: %s", kv::LastWinErrorText()));
    }
  } closer{h};
  if (auto err = CheckNtdll(loader().state)) return err;
  uint8_t basic[kBasicInformationSize] = {};
  ULONG got = 0;
  LONG status = loader().queryInformationProcess(h, 0, basic, sizeof basic, &got);
  if (status != 0) {
    return kv::Errorf("winapi call to NtQueryInformationProcess returned %d. err: %s", status, kv::WinErrorText(ULONG(status)));
  }
  // The block's address is valid only in the other process, so it is never dereferenced here; each
  // step goes through readMemory with the open handle.
  return ReadCommandLine(pid, PebBaseAddress(ByteView(basic, sizeof basic)),
                         [h](uint64_t address, size_t size) { return readMemory(h, address, size); });
}

// The system calls this once per top-level window, and self carries the enumerator. A window that
// has vanished meanwhile yields 0 and is skipped; a later window of the same process replaces the
// earlier one.
int __stdcall WindowsEnumerator::callback(void* window, intptr_t self) {
  auto* e = reinterpret_cast<WindowsEnumerator*>(self);
  DWORD pid = 0;
  if (GetWindowThreadProcessId(static_cast<HWND>(window), &pid) != 0 && e->current_) {
    (*e->current_)[pid] = reinterpret_cast<uintptr_t>(window);
  }
  // A zero would stop the enumeration and make EnumWindows report failure.
  return 1;
}

kv::Result<std::map<uint64_t, uint64_t>> WindowsEnumerator::Enumerate() {
  std::map<uint64_t, uint64_t> windows;
  // Points at a local map, so it is reset as soon as EnumWindows returns. Overlapping calls on one
  // enumerator would overwrite each other's target.
  current_ = &windows;
  SetLastError(0);
  BOOL ok = EnumWindows(reinterpret_cast<WNDENUMPROC>(&WindowsEnumerator::callback), reinterpret_cast<LPARAM>(this));
  current_ = nullptr;
  if (!ok) {
    DWORD code = GetLastError();
    // The code was cleared beforehand, so 0 means that none was set; a substitute keeps the error
    // from carrying the text for success.
    return kv::Error(kv::WinErrorText(code ? code : ERROR_INVALID_PARAMETER));
  }
  return windows;
}

std::unique_ptr<WindowsEnumerator> NewWindowsEnumerator() { return std::make_unique<WindowsEnumerator>(); }

kv::Result<bool> IsHangWindow(uint64_t window) {
  // Cleared first, so that a nonzero code after a negative answer comes from this call and not
  // from an earlier one.
  SetLastError(0);
  BOOL hung = IsHungAppWindow(reinterpret_cast<HWND>(uintptr_t(window)));
  if (!hung && GetLastError() != 0) return kv::Error(kv::LastWinErrorText());
  return hung == 1;
}

kv::Result<std::vector<uint8_t>> QueryDosDevice(const std::string& drive) {
  std::vector<wchar_t> buf(256, 0);
  if (QueryDosDeviceW(kv::WideFromUTF8(drive).c_str(), buf.data(), DWORD(buf.size())) == 0) {
    return kv::Errorf("while QueryDosDevice call: %v", kv::Error(kv::LastWinErrorText()));
  }
  // Always 512 bytes, two per character, with the unused rest left zero. A target that does not
  // fit in 256 characters fails above.
  std::vector<uint8_t> raw(buf.size() * 2);
  std::memcpy(raw.data(), buf.data(), raw.size());
  return raw;
}

kv::Result<IfCounters> GetIfEntry2(uint32_t index) {
  // Stops the build if the SDK's row differs from the size the parser expects, since the system
  // writes a whole MIB_IF_ROW2 into the buffer.
  static_assert(sizeof(MIB_IF_ROW2) == kIfRow2Size, "MIB_IF_ROW2 layout");
  auto row = IfRow2Request(index);
  // The leading :: selects the system function; without it the name would resolve to this
  // function. The failure code is the return value, not the last error.
  DWORD rc = ::GetIfEntry2(reinterpret_cast<MIB_IF_ROW2*>(row.data()));
  if (rc != NO_ERROR) return kv::Error(kv::WinErrorText(rc));
  return ParseIfRow2(row);
}

}  // namespace kivet::winapi
