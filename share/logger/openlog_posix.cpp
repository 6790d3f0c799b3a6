/*
 * Opens the file at descriptor level, where the creation mode can be given, then wraps the
 * descriptor in a FILE.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "share/logger/openlog.h"

namespace kivet {

std::FILE* OpenAppend0644(const std::string& path, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = std::strerror(errno);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    // Taken before close, which may overwrite errno.
    err = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

}  // namespace kivet
