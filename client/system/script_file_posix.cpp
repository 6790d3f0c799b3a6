/*
 * Writes a script's bytes to a file that its owner may read and run and its group may read, and
 * deletes such a file. Failures come back as path errors built from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "client/system/script_file_platform.h"
#include "lib/base/syserror.h"

namespace kivet {
namespace {

constexpr mode_t kScriptMode = 0540;

kv::Error fileError(const char* op, const std::string& path, int err) {
  return kv::PathError(op, path, std::error_code(err, std::generic_category()));
}

}  // namespace

kv::Error writeScriptBytes(const std::string& path, std::string_view data) {
  // The mode does not bind this descriptor, so a new file without the owner's write bit can still
  // be filled through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kScriptMode);
  if (fd < 0) return fileError("open", path, errno);
  // The umask may have narrowed the mode; the interpreter needs exactly these bits.
  kv::Error err;
  if (::fchmod(fd, kScriptMode) != 0) err = fileError("chmod", path, errno);
  // write may accept fewer bytes than asked, so off moves by what was taken; EINTR retries from
  // the same offset.
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = fileError("write", path, errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  // Reached on each path after a successful open, so the descriptor is given back; an earlier
  // error is kept over one from close.
  if (::close(fd) != 0 && !err) err = fileError("close", path, errno);
  return err;
}

kv::Error removeScriptFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileError("remove", path, errno);
  return {};
}

}  // namespace kivet
