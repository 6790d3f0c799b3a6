// Windows has no mode bits: only the owner-write bit means something, as the read-only
// attribute; owners and groups are not numbers and are left alone.
#include <windows.h>
#include <sddl.h>

#include <memory>

#include "lib/base/windows/wintext.h"
#include "share/files/accounts.h"
#include "share/files/files_platform.h"

namespace kivet {
namespace files_platform {
namespace {

// The code is passed in because a later call, such as the attribute check in remove, may overwrite
// the last error.
kv::Error fail(const char* op, const std::string& path, DWORD code) { return kv::WinPathError(op, path, code); }

// A missing parent and an unreachable network path count as missing too, as does a name Windows
// does not allow, since no file can have it.
bool missing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
         code == ERROR_BAD_NETPATH;
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};

// Sole owner of the handle. INVALID_HANDLE_VALUE means closed: Read and Write then fail with
// ERROR_INVALID_HANDLE, and Close succeeds without doing anything.
class HandleFile final : public FileStream {
 public:
  HandleFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  // The result of the close is lost here; a caller who needs it must call Close first.
  ~HandleFile() override { (void)Close(); }
  kv::Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (h_ == INVALID_HANDLE_VALUE) return fail("read", path_, ERROR_INVALID_HANDLE);
    DWORD n = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. Without the limit, a len
    // of 4 GiB would be cut to 0 and look like the end of the file. The caller gets a shorter read
    // and asks again.
    DWORD want = static_cast<DWORD>(std::min<size_t>(len, DWORD{1} << 30));
    if (!::ReadFile(h_, buf, want, &n, nullptr)) {
      DWORD code = ::GetLastError();
      // A pipe whose writer has closed its end reports a broken pipe; for a reader that is simply
      // the end of the data.
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
      return fail("read", path_, code);
    }
    return static_cast<size_t>(n);
  }
  kv::Result<size_t> Write(const uint8_t* buf, size_t len) override {
    if (h_ == INVALID_HANDLE_VALUE) return fail("write", path_, ERROR_INVALID_HANDLE);
    size_t done = 0;
    // Runs until all of len is written, so success never means a part. 3 GiB go out in at least
    // three calls, because each is limited to 1 GiB.
    while (done < len) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(len - done, DWORD{1} << 30));
      if (!::WriteFile(h_, buf + done, chunk, &n, nullptr)) return fail("write", path_, ::GetLastError());
      // No progress without an error would keep the loop running forever.
      if (n == 0) return fail("write", path_, ERROR_WRITE_FAULT);
      done += n;
    }
    return done;
  }
  kv::Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    // Cleared before the close, so that a second Close or the destructor cannot close a handle
    // value that has since been reused.
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return fail("close", path_, ::GetLastError());
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

bool isSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

StatResult stat(const std::string& path) {
  StatResult r;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!::GetFileAttributesExW(kv::WideFromUTF8(path).c_str(), GetFileExInfoStandard, &d)) {
    DWORD code = ::GetLastError();
    r.notExist = missing(code);
    r.err = fail("GetFileAttributesEx", path, code);
    return r;
  }
  const bool readOnly = d.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    // The mode is made up from the read-only flag alone, the same for owner, group and others. uid
    // and gid keep their zeros.
    r.st.mode = kModeDir | (readOnly ? 0555 : 0777);
  } else {
    r.st.mode = readOnly ? 0444 : 0666;
  }
  // The high half is widened before the shift, which would otherwise be lost in 32 bits: high 1
  // and low 5 give 4294967301.
  r.st.size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
  return r;
}

kv::Error chmod(const std::string& path, uint32_t mode) {
  std::wstring w = kv::WideFromUTF8(path);
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail("chmod", path, ::GetLastError());
  // Only the owner's write bit decides: 0644 clears the flag, while 0464 sets it although the
  // group may write. The other attributes, such as hidden, are carried over from the value just
  // read.
  DWORD want = (mode & 0200) ? attrs & ~DWORD{FILE_ATTRIBUTE_READONLY} : attrs | FILE_ATTRIBUTE_READONLY;
  // A directory's read-only flag only asks Explorer to customise it; directory modes do nothing.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) || want == attrs) return {};
  if (!::SetFileAttributesW(w.c_str(), want)) return fail("chmod", path, ::GetLastError());
  return {};
}

// Succeeds for any names, even unknown ones, without looking them up.
kv::Error chown(const std::string&, const std::string&, const std::string&) { return {}; }

kv::Error mkdirAll(const std::string& path, uint32_t) {
  // Skip the drive ("C:") or share ("\\host\share") part: it cannot be made.
  size_t start = 0;
  // With "C:\a\b" the walk starts after the colon and makes "C:\a", then "C:\a\b".
  if (path.size() >= 2 && path[1] == ':') {
    start = 2;
  } else if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
    int seps = 0;
    // Passes over the host and the share with the separator behind each. For "\\host\share\a"
    // start ends at 13, the index of "a"; for "\\host\share" it reaches the end and nothing is
    // made.
    for (start = 2; start < path.size() && seps < 2; ++start) {
      if (isSep(path[start])) ++seps;
    }
  }
  // Each prefix that ends before a separator or at the end of the path is made in turn; the check
  // of the character before it skips repeated and trailing separators. Directories made before a
  // failure stay.
  for (size_t i = start + 1; i <= path.size(); ++i) {
    if (i < path.size() && !isSep(path[i])) continue;
    if (isSep(path[i - 1])) continue;
    std::string part = path.substr(0, i);
    if (::CreateDirectoryW(kv::WideFromUTF8(part).c_str(), nullptr)) continue;
    // Taken before the attributes are read, since that call may replace the last error.
    DWORD code = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(kv::WideFromUTF8(part).c_str());
    if (code == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    // A refusal is accepted too when the directory is already there, so a parent this process may
    // not change does not stop the walk to the parts below it.
    if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    return fail("mkdir", part, code);
  }
  return {};
}

// Tries the path as a file, then as a directory, and looks at the attributes only when both fail,
// to choose which of the two reasons to report.
kv::Error remove(const std::string& path) {
  std::wstring w = kv::WideFromUTF8(path);
  if (::DeleteFileW(w.c_str())) return {};
  DWORD fileErr = ::GetLastError();
  if (::RemoveDirectoryW(w.c_str())) return {};
  DWORD dirErr = ::GetLastError();
  DWORD attrs = ::GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail("remove", path, dirErr);
  if (fileErr == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    // A read-only file goes too: clear the flag and try again, restoring it when that fails.
    if (::SetFileAttributesW(w.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      if (::DeleteFileW(w.c_str())) return {};
      // From here on the reason of the second attempt is reported; the first one was only the
      // read-only flag.
      fileErr = ::GetLastError();
      ::SetFileAttributesW(w.c_str(), attrs);
    }
  }
  return fail("remove", path, fileErr);
}

kv::Error rename(const std::string& oldPath, const std::string& newPath) {
  const std::wstring from = kv::WideFromUTF8(oldPath), to = kv::WideFromUTF8(newPath);
  // Another volume is copied; a read-only target may be replaced too.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
  if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
  DWORD code = ::GetLastError();
  DWORD attrs = ::GetFileAttributesW(to.c_str());
  // Only a target that is a read-only file gets a second attempt. Its flag is cleared first, and
  // put back if the move fails again; after a successful move the old target is gone, so there is
  // nothing to restore.
  if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
      !(attrs & FILE_ATTRIBUTE_DIRECTORY) && ::SetFileAttributesW(to.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
    code = ::GetLastError();
    ::SetFileAttributesW(to.c_str(), attrs);
  }
  return fail("rename", oldPath + " " + newPath, code);
}

kv::Result<std::vector<std::string>> listDir(const std::string& path) {
  WIN32_FIND_DATAW d;
  // The search takes a pattern, not a directory: "C:\x" becomes "C:\x\*".
  std::string pattern = join(path, "*");
  HANDLE h = ::FindFirstFileW(kv::WideFromUTF8(pattern).c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return fail("open", path, ::GetLastError());
  std::vector<std::string> names;
  // FindFirstFileW has already filled in the first entry, so it is handled before the next one is
  // asked for.
  do {
    std::string name = kv::UTF8FromWide(d.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(h, &d));
  // Read before FindClose can change it. Running out of entries is the normal end; any other code
  // means the list is incomplete, and an error is returned instead.
  DWORD code = ::GetLastError();
  ::FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return fail("readdir", path, code);
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // Either kind of separator at the end is enough, so "a/" and "b" give "a/b".
  return isSep(dir.back()) ? dir + name : dir + "\\" + name;
}

kv::Result<std::unique_ptr<FileStream>> open(const std::string& path, OpenHow how) {
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING, attrs = FILE_ATTRIBUTE_NORMAL;
  switch (how) {
    case OpenHow::kRead: break;
    case OpenHow::kWriteCreate:
      // 0764 grants the owner write: no read-only attribute.
      access = GENERIC_WRITE;
      // Opens the file with its contents or creates it; CREATE_ALWAYS below empties an existing
      // one.
      disposition = OPEN_ALWAYS;
      break;
    case OpenHow::kReadWriteEmpty:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
  }
  // Full sharing lets others read, write, rename or delete the file while this handle is open.
  HANDLE h = ::CreateFileW(kv::WideFromUTF8(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, attrs | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open", path, ::GetLastError());
  return std::unique_ptr<FileStream>(std::make_unique<HandleFile>(h, path));
}

}  // namespace files_platform

namespace {

// The same lookup serves users and groups; the flag only chooses the wording of the error.
kv::Result<std::string> sidText(const std::string& name, bool group) {
  std::wstring w = kv::WideFromUTF8(name);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  ::LookupAccountNameW(nullptr, w.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  // The call above has no buffers and is expected to fail; it only reports the sizes needed. A
  // size still at zero means the name was not found.
  if (sidSize == 0) return kv::Error((group ? "group: unknown group " : "user: unknown user ") + name);
  std::vector<uint8_t> sid(sidSize);
  // The second call needs room for the domain name too, though the result does not use it.
  std::wstring domain(domainSize, L'\0');
  if (!::LookupAccountNameW(nullptr, w.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
    return kv::Error((group ? "group: unknown group " : "user: unknown user ") + name);
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) {
    return kv::Error("ConvertSidToStringSid: " + kv::LastWinErrorText());
  }
  // The text was allocated by the conversion, so it is copied here before LocalFree releases it.
  std::string out = kv::UTF8FromWide(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

kv::Result<std::string> UserIdText(const std::string& name) { return sidText(name, false); }
kv::Result<std::string> GroupIdText(const std::string& name) { return sidText(name, true); }

kv::Result<CurrentAccount> CurrentUserAndGroup() {
  wchar_t buf[257];
  DWORD n = 257;
  // On success n counts the ending zero as well: "ann" sets it to 4, and the name is the first n -
  // 1 characters.
  if (!::GetUserNameW(buf, &n)) return kv::Error("user: Current: " + kv::LastWinErrorText());
  // Accounts on Windows have no primary group that matters here; the name stands for both.
  std::string user = kv::UTF8FromWide(std::wstring_view(buf, n > 0 ? n - 1 : 0));
  return CurrentAccount{user, user};
}

}  // namespace kivet
