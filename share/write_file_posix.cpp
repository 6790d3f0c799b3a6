#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/format.h"
#include "share/write_file.h"

namespace kivet {

kv::Error WriteFileMode(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return kv::Errorf("open %s: %s", path, std::strerror(errno));
  auto fail = [&](const char* op) {
    kv::Error e = kv::Errorf("%s %s: %s", op, path, std::strerror(errno));
    ::close(fd);
    return e;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return kv::Errorf("close %s: %s", path, std::strerror(errno));
  return {};
}

}  // namespace kivet
