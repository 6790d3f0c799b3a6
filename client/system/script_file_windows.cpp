#include <windows.h>

#include <algorithm>

#include "client/system/script_file_platform.h"
#include "client/system/windows/win32.h"
#include "lib/base/windows/wintext.h"

namespace kivet {

using system::win32::Handle;

// Without the owner's write bit the file is read-only; the attribute given at creation does
// not stop this handle from writing the content.
kv::Error writeScriptBytes(const std::string& path, std::string_view data) {
  std::wstring wide = kv::WideFromUTF8(path);
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kv::WinPathError("open", path, ::GetLastError());
  Handle file(h);
  for (size_t off = 0; off < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data() + off, chunk, &written, nullptr)) {
      return kv::WinPathError("write", path, ::GetLastError());
    }
    if (written == 0) return kv::WinPathError("write", path, ERROR_WRITE_FAULT);
    off += written;
  }
  if (!::CloseHandle(file.release())) return kv::WinPathError("close", path, ::GetLastError());
  return {};
}

// DeleteFileW refuses a read-only file, which every script file is.
kv::Error removeScriptFile(const std::string& path) {
  std::wstring wide = kv::WideFromUTF8(path);
  DWORD attrs = ::GetFileAttributesW(wide.c_str());
  const bool readOnly = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
  if (readOnly) ::SetFileAttributesW(wide.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (!::DeleteFileW(wide.c_str())) {
    DWORD code = ::GetLastError();
    // Left as it was found when it cannot go.
    if (readOnly) ::SetFileAttributesW(wide.c_str(), attrs);
    return kv::WinPathError("remove", path, code);
  }
  return {};
}

}  // namespace kivet
