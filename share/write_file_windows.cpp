#include <cstdio>
#include <cstring>
#include <cerrno>

#include "lib/base/format.h"
#include "share/write_file.h"

namespace kivet {

// Access on Windows is governed by the ACL the data directory inherits; there are no mode bits.
kv::Error WriteFileMode(const std::string& path, std::string_view data, unsigned) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return kv::Errorf("open %s: %s", path, std::strerror(errno));
  size_t n = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
  int werr = errno;
  if (std::fclose(f) != 0 || n != data.size()) return kv::Errorf("write %s: %s", path, std::strerror(werr));
  return {};
}

}  // namespace kivet
