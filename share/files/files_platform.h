// What share/files needs of each platform; errors read "<op> <path>: <reason>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "share/files/files.h"

namespace kivet::files_platform {

struct Stat {
  uint32_t mode = 0;  // in the constants of files.h
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
};

struct StatResult {
  kv::Error err;
  bool notExist = false;  // err says the path is missing
  Stat st;
};

// Follows symbolic links.
StatResult stat(const std::string& path);
kv::Error chmod(const std::string& path, uint32_t mode);
kv::Error chown(const std::string& path, const std::string& owner, const std::string& group);
// The directory and its missing parents, each made with perm.
kv::Error mkdirAll(const std::string& path, uint32_t perm);
kv::Error remove(const std::string& path);
kv::Error rename(const std::string& oldPath, const std::string& newPath);
// Names of the entries, without "." and "..".
kv::Result<std::vector<std::string>> listDir(const std::string& path);
std::string join(const std::string& dir, const std::string& name);

enum class OpenHow {
  kRead,            // read-only
  kWriteCreate,     // write-only, created with 0764 when missing, never emptied
  kReadWriteEmpty,  // read and write, created with 0666 or emptied
};
kv::Result<std::unique_ptr<FileStream>> open(const std::string& path, OpenHow how);

}  // namespace kivet::files_platform
