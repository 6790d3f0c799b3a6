#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/base/syserror.h"
#include "share/write_file.h"
#include "share/write_file_internal.h"

namespace kivet {
namespace {

kv::Error fileError(const char* op, const std::string& path, int err) {
  return kv::PathError(op, path, std::error_code(err, std::generic_category()));
}

// The temporary file of one write: closed and removed when dropped, unless it was renamed.
struct PendingFile {
  std::string path;
  int fd = -1;
  bool renamed = false;

  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};

// The rename is durable only once the directory entry is on disk; a failure here loses
// nothing that a reader could see, so it goes unreported.
void syncParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

kv::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  PendingFile tmp;
  for (int i = 0; i < write_file_internal::kTempNameAttempts && tmp.fd < 0; ++i) {
    std::string name = write_file_internal::TempPathFor(path);
    // The umask can only narrow the mode here; fchmod below then sets it exactly.
    tmp.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 07777));
    if (tmp.fd >= 0) {
      tmp.path = std::move(name);
    } else if (errno != EEXIST) {
      return fileError("open", path, errno);
    }
  }
  if (tmp.fd < 0) return fileError("open", path, EEXIST);
  if (::fchmod(tmp.fd, static_cast<mode_t>(mode & 07777)) != 0) return fileError("chmod", path, errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(tmp.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return fileError("sync", path, errno);
  int closed = ::close(tmp.fd);
  tmp.fd = -1;
  if (closed != 0) return fileError("close", path, errno);
  if (auto hook = write_file_internal::beforeRename.load()) {
    if (auto e = hook(tmp.path)) return e;
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return fileError("rename", path, errno);
  tmp.renamed = true;
  syncParentDir(path);
  return {};
}

}  // namespace kivet
