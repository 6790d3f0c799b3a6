#include <cerrno>
#include <cstring>

#include "share/logger/openlog.h"

namespace kivet {

// Windows has no permission bits of that kind; the file inherits the folder's ACL.
std::FILE* OpenAppend0644(const std::string& path, std::string& err) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) err = std::strerror(errno);
  return f;
}

}  // namespace kivet
