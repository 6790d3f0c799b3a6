#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/windows/wintext.h"
#include "share/logger/openlog.h"

namespace kivet {

// Windows has no permission bits of that kind; the file inherits the folder's ACL. The path is
// UTF-8: the narrow fopen would read it in the ANSI code page.
std::FILE* OpenAppend0644(const std::string& path, std::string& err) {
  std::FILE* f = _wfopen(kv::WideFromUTF8(path).c_str(), L"ab");
  if (!f) err = std::strerror(errno);
  return f;
}

}  // namespace kivet
