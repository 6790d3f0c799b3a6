#include <windows.h>

#include <algorithm>
#include <memory>

#include "lib/base/windows/wintext.h"
#include "share/write_file.h"
#include "share/write_file_internal.h"

namespace kivet {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The temporary file of one write: closed and removed when dropped, unless it was renamed.
struct PendingFile {
  std::wstring path;
  UniqueHandle handle;
  bool renamed = false;

  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    handle.reset();
    if (!path.empty() && !renamed) ::DeleteFileW(path.c_str());
  }
};

}  // namespace

// Access on Windows is governed by the ACL the directory passes on; there are no mode bits.
kv::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned) {
  PendingFile tmp;
  std::string tmpName;
  for (int i = 0; i < write_file_internal::kTempNameAttempts && !tmp.handle; ++i) {
    tmpName = write_file_internal::TempPathFor(path);
    std::wstring wide = kv::WideFromUTF8(tmpName);
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      tmp.handle.reset(h);
      tmp.path = std::move(wide);
    } else if (DWORD code = ::GetLastError(); code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return kv::WinPathError("open", path, code);
    }
  }
  if (!tmp.handle) return kv::WinPathError("open", path, ERROR_FILE_EXISTS);
  for (size_t off = 0; off < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, DWORD{1} << 30));
    DWORD n = 0;
    if (!::WriteFile(tmp.handle.get(), data.data() + off, chunk, &n, nullptr)) {
      return kv::WinPathError("write", path, ::GetLastError());
    }
    // A file write moves every byte or fails; never spin on one that moved none.
    if (n == 0) return kv::WinPathError("write", path, ERROR_WRITE_FAULT);
    off += n;
  }
  if (!::FlushFileBuffers(tmp.handle.get())) return kv::WinPathError("sync", path, ::GetLastError());
  // Flushed already, so closing cannot lose data; an open handle would block the rename.
  tmp.handle.reset();
  if (auto hook = write_file_internal::beforeRename.load()) {
    if (auto e = hook(tmpName)) return e;
  }
  std::wstring target = kv::WideFromUTF8(path);
  if (!::MoveFileExW(tmp.path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return kv::WinPathError("rename", path, ::GetLastError());
  }
  tmp.renamed = true;
  return {};
}

}  // namespace kivet
