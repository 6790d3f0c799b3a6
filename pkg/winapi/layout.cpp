/*
 * Decodes raw Windows structures from byte buffers by fixed offsets, and turns failures into
 * errors with context. QuerySnapshotBuffer fetches the process list and
 * ParseSystemProcessInformation walks it, using the buffer's original address to find the names
 * inside. ReadCommandLine follows pointers in another process, starting from the address
 * PebBaseAddress extracts. System calls and memory reads come in as function arguments, so the
 * decoding itself works on plain bytes. The remaining functions handle interface rows, drive types
 * and loader errors.
 */
#include "pkg/winapi/layout.h"

#include "lib/base/format.h"

namespace kivet::winapi {
namespace {

template <class T>
bool readLE(ByteView b, size_t off, T& out) {
  // Subtracting after the first test avoids the overflow that off + sizeof(T) could have. On
  // failure out keeps its old value, which is why the helpers below start from 0 and return 0 for
  // a short buffer.
  if (off > b.size() || b.size() - off < sizeof(T)) return false;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(b[off + i]) << (8 * i);
  out = v;
  return true;
}

int64_t i64(ByteView b, size_t off) {
  uint64_t v = 0;
  readLE(b, off, v);
  return static_cast<int64_t>(v);
}
uint64_t u64(ByteView b, size_t off) {
  uint64_t v = 0;
  readLE(b, off, v);
  return v;
}
uint32_t u32(ByteView b, size_t off) {
  uint32_t v = 0;
  readLE(b, off, v);
  return v;
}

void appendUTF8(std::string& out, char32_t c) {
  // The ranges choose one to four bytes. The first byte carries the length mark and the top bits,
  // and each later one carries six bits: U+00E9 becomes C3 A9.
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

kv::Error malformed(size_t off) { return kv::Errorf("winapi: malformed process information at offset %d", off); }

}  // namespace

bool ReadU16(ByteView b, size_t off, uint16_t& out) { return readLE(b, off, out); }
bool ReadU32(ByteView b, size_t off, uint32_t& out) { return readLE(b, off, out); }
bool ReadU64(ByteView b, size_t off, uint64_t& out) { return readLE(b, off, out); }

UnicodeString ParseUnicodeString(ByteView b, size_t off) {
  UnicodeString s;
  readLE(b, off, s.Length);
  readLE(b, off + 2, s.MaximumLength);
  // The pointer sits at offset 8 because the 64-bit layout pads the two 16-bit lengths. It is an
  // address in the process that owns the string, so callers must translate it or read through it.
  readLE(b, off + 8, s.Buffer);
  return s;
}

std::string DecodeUTF16(ByteView units) {
  std::string out;
  out.reserve(units.size() / 2);
  // Lengths are in bytes and a unit takes two, so an odd last byte is ignored.
  size_t n = units.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = units[2 * i] | (char32_t(units[2 * i + 1]) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      char32_t lo = units[2 * i + 2] | (char32_t(units[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // Each half of a surrogate pair gives ten bits: D83D DE00 becomes 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The extra increment skips the low half, which is already used.
        appendUTF8(out, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so it becomes the replacement
    // character U+FFFD.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    appendUTF8(out, c);
  }
  return out;
}

// base must be the address buf had when the system filled it, because the name pointers are
// absolute. One bad entry fails the whole parse, and no partial snapshot is returned. An empty
// buffer is also malformed.
kv::Result<Snapshot> ParseSystemProcessInformation(ByteView buf, uint64_t base, bool skipThreads) {
  Snapshot snap;
  size_t off = 0;
  for (;;) {
    if (off > buf.size() || buf.size() - off < kProcessEntrySize) return malformed(off);
    ByteView e = buf.subspan(off, kProcessEntrySize);
    ProcessSample p;
    uint32_t next = u32(e, 0);
    p.NumberOfThreads = u32(e, 4);
    p.WorkingSetPrivateSize = i64(e, 8);
    p.CreateTime = i64(e, 32);
    p.UserTime = i64(e, 40);
    p.KernelTime = i64(e, 48);
    UnicodeString name = ParseUnicodeString(e, 56);
    p.UniqueProcessID = u64(e, 80);
    p.InheritedFromUniqueProcessID = u64(e, 88);
    p.HandleCount = u32(e, 96);
    p.SessionID = u32(e, 100);
    p.PeakVirtualSize = u64(e, 112);
    p.VirtualSize = u64(e, 120);
    p.PeakWorkingSetSize = u64(e, 136);
    p.WorkingSetSize = u64(e, 144);

    // The threads follow the entry; a count the buffer cannot hold is a lie.
    size_t threadsEnd = off + kProcessEntrySize;
    // Dividing the space left keeps a huge count from overflowing a multiplication, and bounds the
    // thread vector allocated below.
    if (p.NumberOfThreads > (buf.size() - threadsEnd) / kThreadEntrySize) return malformed(off);
    threadsEnd += size_t(p.NumberOfThreads) * kThreadEntrySize;
    if (name.Length > 0) {
      // The characters live in the same buffer, by absolute address.
      if (name.Buffer < base || name.Buffer - base > buf.size() || buf.size() - (name.Buffer - base) < name.Length) {
        return malformed(off);
      }
      p.ImageName = DecodeUTF16(buf.subspan(size_t(name.Buffer - base), name.Length & ~1u));
    }
    if (!skipThreads) {
      std::vector<ThreadSample> threads(p.NumberOfThreads);
      for (uint32_t i = 0; i < p.NumberOfThreads; ++i) {
        ByteView t = buf.subspan(off + kProcessEntrySize + size_t(i) * kThreadEntrySize, kThreadEntrySize);
        ThreadSample& s = threads[i];
        s.KernelTime = i64(t, 0);
        s.UserTime = i64(t, 8);
        s.CreateTime = i64(t, 16);
        s.WaitTime = u32(t, 24);
        s.StartAddress = u64(t, 32);
        s.ClientProcessID = u64(t, 40);
        s.ClientThreadID = u64(t, 48);
        s.Priority = static_cast<int32_t>(u32(t, 56));
        s.BasePriority = static_cast<int32_t>(u32(t, 60));
        s.ContextSwitches = u32(t, 64);
        s.ThreadState = u32(t, 68);
        s.WaitReason = static_cast<int32_t>(u32(t, 72));
      }
      // With skipThreads the map gets no entry for the process, whereas a process with zero
      // threads gets an empty vector.
      snap.threads[p.UniqueProcessID] = std::move(threads);
    }
    // This counts entries, not distinct ids, so it can exceed the map's size when an id repeats;
    // the later entry then replaces the earlier one.
    ++snap.walked;
    // The id is copied out first because p is moved from on the next line.
    uint64_t pid = p.UniqueProcessID;
    snap.processes[pid] = std::move(p);
    // Zero marks the last entry. Any other value is the distance from this entry's start, not from
    // the start of the buffer.
    if (next == 0) break;
    // The next entry starts after this one's threads, so the walk always moves forward.
    if (next < threadsEnd - off) return malformed(off);
    off += next;
  }
  return snap;
}

kv::Result<SnapshotBuffer> QuerySnapshotBuffer(const SystemInformationQuery& query,
                                               const std::function<std::string(int32_t)>& statusText) {
  SnapshotBuffer b;
  b.size = kSnapshotBufferSize;
  b.data = std::make_unique<uint8_t[]>(b.size);
  uint32_t required = 0;
  int32_t status = query(b.data.get(), b.size, &required);
  // A failed call that reports a larger need is tried once more at that size. If the list has
  // grown again by then, the second status is returned as an error.
  if (status != 0 && required > b.size) {
    // The previous buffer stays referenced by the process cache, so this is a new one.
    b.size = required;
    b.data = std::make_unique<uint8_t[]>(b.size);
    status = query(b.data.get(), b.size, &required);
  }
  if (status != 0) {
    return kv::Errorf("winapi call to NtQuerySystemInformation returned code: %d. required buffer size: %d. actual size: %d: %s",
                      status, required, b.size, statusText(status));
  }
  return b;
}

// A null list and an empty one both count as suspended; one thread in another state or with
// another wait reason is enough for false.
bool AllThreadsSuspended(const std::vector<ThreadSample>* threads) {
  if (!threads) return true;
  for (const auto& t : *threads) {
    if (t.ThreadState != kThreadStateWaiting || t.WaitReason != kWaitReasonSuspended) return false;
  }
  return true;
}

uint64_t PebBaseAddress(ByteView basicInformation) { return u64(basicInformation, 8); }

// Follows three reads: the parameters pointer in the PEB, the command line's string header, then
// the characters. The offsets are those of the 64-bit layout. A failed read passes its own error
// on.
kv::Result<std::string> ReadCommandLine(uint64_t pid, uint64_t peb, const MemoryReader& read) {
  // A process without a PEB has no command line to read, so this is an empty success and not an
  // error.
  if (peb == 0) return std::string();
  auto params = read(peb + 0x20, 8);
  if (!params) return params.error();
  // A read that returns fewer than 8 bytes gives 0 here and ends in the same error as a null
  // pointer.
  uint64_t paramsAddr = u64(params.value(), 0);
  if (paramsAddr == 0) {
    return kv::Errorf("winapi: error while reading [%d] process memory: RTL_USER_PROCESS_PARAMETERS addr was not found", pid);
  }
  auto str = read(paramsAddr + 0x70, 16);
  if (!str) return str.error();
  UnicodeString cmd = ParseUnicodeString(str.value(), 0);
  if (cmd.Length == 0 || cmd.MaximumLength == 0) {
    return kv::Errorf("winapi: error while reading [%d] process memory: command line UNICODE_STRING addr was not found", pid);
  }
  auto chars = read(cmd.Buffer, cmd.Length);
  if (!chars) return chars.error();
  return DecodeUTF16(chars.value());
}

std::vector<uint8_t> IfRow2Request(uint32_t index) {
  std::vector<uint8_t> row(kIfRow2Size, 0);
  // The index is stored little-endian at offset 8: 0x0102 gives row[8] = 2 and row[9] = 1.
  for (int i = 0; i < 4; ++i) row[8 + i] = uint8_t(index >> (8 * i));
  return row;
}

kv::Result<IfCounters> ParseIfRow2(ByteView row) {
  // u64 turns a failed read into 0, so without this check a short row would pass as an interface
  // with no traffic.
  if (row.size() < kIfRow2Size) return kv::Errorf("winapi: interface row of %d bytes, want 1352", row.size());
  IfCounters c;
  c.BytesSent = u64(row, 1280);
  c.BytesRecv = u64(row, 1208);
  c.PacketsSent = u64(row, 1288);
  c.PacketsRecv = u64(row, 1216);
  c.Errin = u64(row, 1240);
  c.Errout = u64(row, 1312);
  c.Dropin = u64(row, 1232);
  c.Dropout = u64(row, 1304);
  return c;
}

std::string DosDeviceFsType(ByteView raw, const std::string& listed) {
  std::string text;
  text.reserve(raw.size());
  // Dropping the zero bytes turns UTF-16 ASCII into plain text, so 'L' 0 'a' 0 becomes "La" and
  // the searches below can match. Strings separated by NULs run together.
  for (uint8_t b : raw) {
    if (b != 0) text += char(b);
  }
  if (text.find("LanmanRedirector\\") != std::string::npos) return "smbfs";
  if (text.find("MRxNfs\\") != std::string::npos) return "nfs";
  // Neither redirector was found, so the type the caller already had stands.
  return listed;
}

// The library is checked before the procedure, so a failed load is reported as the cause and not
// as a missing procedure.
kv::Error CheckKernel32(const LoaderState& s) {
  if (s.kernel32) return kv::Errorf("winapi: can't load dll kernel32.dll: %w", s.kernel32);
  if (s.readProcessMemory) return kv::Errorf("winapi: can't get procedure ReadProcessMemory: %w", s.readProcessMemory);
  return {};
}

kv::Error CheckNtdll(const LoaderState& s) {
  if (s.ntdll) return kv::Errorf("winapi: can't load dll Ntdll.dll: %w", s.ntdll);
  if (s.querySystemInformation) {
    return kv::Errorf("winapi: can't get procedure NtQuerySystemInformation: %w", s.querySystemInformation);
  }
  // Reported last: if both procedures are missing, the caller sees the error for
  // NtQuerySystemInformation.
  if (s.queryInformationProcess) {
    return kv::Errorf("winapi: can't get procedure NtQueryInformationProcess: %w", s.queryInformationProcess);
  }
  return {};
}

}  // namespace kivet::winapi
