// The native records of the process snapshot, the process parameters and the interface row,
// read from byte buffers at their documented 64-bit offsets. Everything here is plain parsing,
// so it is tested on any platform; every read is checked against the buffer's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace kivet::winapi {

using ByteView = std::span<const uint8_t>;

constexpr size_t kProcessEntrySize = 256;
constexpr size_t kThreadEntrySize = 80;
constexpr uint32_t kSnapshotBufferSize = 2476800;
constexpr uint32_t kThreadStateWaiting = 5;
constexpr int32_t kWaitReasonSuspended = 5;
constexpr size_t kBasicInformationSize = 48;
constexpr size_t kIfRow2Size = 1352;

// Little-endian reads; false when the field does not fit in the buffer.
bool ReadU16(ByteView b, size_t off, uint16_t& out);
bool ReadU32(ByteView b, size_t off, uint32_t& out);
bool ReadU64(ByteView b, size_t off, uint64_t& out);

// A counted UTF-16 string: lengths in bytes and the address of its characters.
struct UnicodeString {
  uint16_t Length = 0;
  uint16_t MaximumLength = 0;
  uint64_t Buffer = 0;
};
UnicodeString ParseUnicodeString(ByteView b, size_t off);
// UTF-8 text of length/2 UTF-16 units; unpaired surrogates become U+FFFD.
std::string DecodeUTF16(ByteView units);

struct ThreadSample {
  int64_t KernelTime = 0, UserTime = 0, CreateTime = 0;
  uint32_t WaitTime = 0;
  uint64_t StartAddress = 0;
  uint64_t ClientProcessID = 0, ClientThreadID = 0;
  int32_t Priority = 0, BasePriority = 0;
  uint32_t ContextSwitches = 0;
  uint32_t ThreadState = 0;
  int32_t WaitReason = 0;
};

struct ProcessSample {
  uint32_t NumberOfThreads = 0;
  int64_t WorkingSetPrivateSize = 0;
  int64_t CreateTime = 0, UserTime = 0, KernelTime = 0;  // 100 ns units
  std::string ImageName;
  uint64_t UniqueProcessID = 0, InheritedFromUniqueProcessID = 0;
  uint32_t HandleCount = 0, SessionID = 0;
  uint64_t VirtualSize = 0, PeakVirtualSize = 0;
  uint64_t WorkingSetSize = 0, PeakWorkingSetSize = 0;
};

struct Snapshot {
  std::map<uint64_t, ProcessSample> processes;
  std::map<uint64_t, std::vector<ThreadSample>> threads;
  size_t walked = 0;  // entries walked, repeated ids included
};

// Walks the entries of a SystemProcessInformation buffer whose first byte sits at address base
// in the caller's memory (the image names point into the buffer). An entry, its threads or its
// name that reach past the end, or a NextEntryOffset that does not clear the entry, fail the
// snapshot: "winapi: malformed process information at offset %d".
kv::Result<Snapshot> ParseSystemProcessInformation(ByteView buf, uint64_t base, bool skipThreads);

// One NtQuerySystemInformation call: fills buf, sets required, returns the status.
using SystemInformationQuery = std::function<int32_t(uint8_t* buf, uint32_t size, uint32_t* required)>;
struct SnapshotBuffer {
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
};
// The snapshot's buffer: 2,476,800 bytes, and once more with exactly the required size when the
// system asks for more. Error "winapi call to NtQuerySystemInformation returned code: %d.
// required buffer size: %d. actual size: %d: <system text>" with the last buffer's size.
kv::Result<SnapshotBuffer> QuerySnapshotBuffer(const SystemInformationQuery& query,
                                               const std::function<std::string(int32_t)>& statusText);

// Every listed thread waits with reason "suspended"; no threads at all counts as suspended.
bool AllThreadsSuspended(const std::vector<ThreadSample>* threads);

// Reads size bytes of the other process at an address.
using MemoryReader = std::function<kv::Result<std::vector<uint8_t>>(uint64_t address, size_t size)>;
// The command line from the process environment block: the parameters' address at peb+0x20,
// the counted string at parameters+0x70, then its characters. A peb of 0 gives "".
kv::Result<std::string> ReadCommandLine(uint64_t pid, uint64_t peb, const MemoryReader& read);
// PebBaseAddress of a 48-byte basic information record (0 when the record is short).
uint64_t PebBaseAddress(ByteView basicInformation);

// The eight counters of an interface row, in the counter record's order.
struct IfCounters {
  uint64_t BytesSent = 0, BytesRecv = 0, PacketsSent = 0, PacketsRecv = 0;
  uint64_t Errin = 0, Errout = 0, Dropin = 0, Dropout = 0;
};
// A zeroed MIB_IF_ROW2 with the interface index at offset 8.
std::vector<uint8_t> IfRow2Request(uint32_t index);
// Error "winapi: interface row of %d bytes, want 1352" for a short row.
kv::Result<IfCounters> ParseIfRow2(ByteView row);

// The file-system type of a drive from its QueryDosDevice target (raw UTF-16 bytes): "smbfs"
// for the SMB redirector, "nfs" for the NFS one, else listed.
std::string DosDeviceFsType(ByteView raw, const std::string& listed);

// What the loader found at start: empty errors when a library and its procedures are there.
struct LoaderState {
  kv::Error kernel32;            // loading kernel32.dll
  kv::Error readProcessMemory;   // its ReadProcessMemory
  kv::Error ntdll;               // loading Ntdll.dll
  kv::Error querySystemInformation;
  kv::Error queryInformationProcess;
};
// The availability checks: the remembered loader error behind its fixed message.
kv::Error CheckKernel32(const LoaderState& s);
kv::Error CheckNtdll(const LoaderState& s);

}  // namespace kivet::winapi
