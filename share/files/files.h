// The file-system facade of file pushes, its implementation over the real file system, and
// MD5 checksums of files. Modes are 32-bit values: permission bits in the low nine bits, the
// type and special bits above them (the constants below).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "share/json.h"

#ifdef _WIN32
// <windows.h> names CreateFile as a macro; taken in here first (its guard keeps later includes
// out), the macro goes and FileAPI::CreateFile keeps its name in every file.
#include <windows.h>
#undef CreateFile
#endif

namespace kivet {

constexpr uint32_t kModeDir = 1u << 31;
constexpr uint32_t kModeSymlink = 1u << 27;
constexpr uint32_t kModeDevice = 1u << 26;
constexpr uint32_t kModeNamedPipe = 1u << 25;
constexpr uint32_t kModeSocket = 1u << 24;
constexpr uint32_t kModeSetuid = 1u << 23;
constexpr uint32_t kModeSetgid = 1u << 22;
constexpr uint32_t kModeCharDevice = 1u << 21;
constexpr uint32_t kModeSticky = 1u << 20;
constexpr uint32_t kModeIrregular = 1u << 19;
constexpr uint32_t kModePerm = 0777;

// The symbolic form: "-rw-r--r--" for a regular file with 0644, "drwxr-xr-x" for a directory.
std::string FileModeString(uint32_t mode);

using ByteSink = std::function<kv::Error(const uint8_t*, size_t)>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to len bytes; 0 only at the end.
  virtual kv::Result<size_t> Read(uint8_t* buf, size_t len) = 0;
  // Everything that is left, in order, to sink; the byte count. Sources that fetch ahead
  // override the read loop.
  virtual kv::Result<uint64_t> WriteTo(const ByteSink& sink);
};

class ReadCloser : public Reader {
 public:
  virtual kv::Error Close() = 0;
};

class FileStream : public ReadCloser {
 public:
  virtual kv::Result<size_t> Write(const uint8_t* buf, size_t len) = 0;
};

struct FileInfo {
  std::string name;
  uint64_t size = 0;
  uint32_t mode = 0;
};

class FileAPI {
 public:
  virtual ~FileAPI() = default;
  // mode 0: nothing; otherwise changes the mode when it differs from the file's.
  virtual kv::Error ChangeMode(const std::string& path, uint32_t mode) = 0;
  // Names of an account and a group; either may be empty. Windows: nothing, success.
  virtual kv::Error ChangeOwner(const std::string& path, const std::string& owner, const std::string& group) = 0;
  // Creates the directory and missing parents with mode; true when it was created now.
  virtual kv::Result<bool> CreateDirIfNotExists(const std::string& path, uint32_t mode) = 0;
  // Writes everything from the reader into the file, created with 0764 when missing and not
  // emptied when present.
  virtual kv::Result<int64_t> CreateFile(const std::string& path, Reader& reader) = 0;
  virtual kv::Result<bool> Exist(const std::string& path) = 0;
  virtual kv::Result<uint32_t> GetFileMode(const std::string& path) = 0;
  // Windows: 0, 0.
  virtual kv::Result<std::pair<uint32_t, uint32_t>> GetFileOwnerAndGroup(const std::string& path) = 0;
  virtual kv::Error MakeDirAll(const std::string& path) = 0;
  // Read-only.
  virtual kv::Result<std::unique_ptr<FileStream>> Open(const std::string& path) = 0;
  virtual kv::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual kv::Error ReadJSON(const std::string& path, Json& destination) = 0;
  // A file or an empty directory; read-only files too.
  virtual kv::Error Remove(const std::string& path) = 0;
  // Replaces an existing file at newPath.
  virtual kv::Error Rename(const std::string& oldPath, const std::string& newPath) = 0;
  virtual kv::Error Write(const std::string& path, std::string_view text) = 0;
  virtual kv::Error WriteJSON(const std::string& path, const Json& value) = 0;
};

// The real file system; no state.
class FileSystem final : public FileAPI {
 public:
  kv::Error ChangeMode(const std::string& path, uint32_t mode) override;
  kv::Error ChangeOwner(const std::string& path, const std::string& owner, const std::string& group) override;
  kv::Result<bool> CreateDirIfNotExists(const std::string& path, uint32_t mode) override;
  kv::Result<int64_t> CreateFile(const std::string& path, Reader& reader) override;
  kv::Result<bool> Exist(const std::string& path) override;
  kv::Result<uint32_t> GetFileMode(const std::string& path) override;
  kv::Result<std::pair<uint32_t, uint32_t>> GetFileOwnerAndGroup(const std::string& path) override;
  kv::Error MakeDirAll(const std::string& path) override;
  kv::Result<std::unique_ptr<FileStream>> Open(const std::string& path) override;
  kv::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  kv::Error ReadJSON(const std::string& path, Json& destination) override;
  kv::Error Remove(const std::string& path) override;
  kv::Error Rename(const std::string& oldPath, const std::string& newPath) override;
  kv::Error Write(const std::string& path, std::string_view text) override;
  kv::Error WriteJSON(const std::string& path, const Json& value) override;
};

// The 16-byte digest of everything the reader yields; "failed to calculate md5 checksum: ...".
kv::Result<std::vector<uint8_t>> Md5HashFromReader(Reader& reader);
// Whether expected is the digest of the file (an empty expected never is).
kv::Result<bool> Md5HashMatch(const std::vector<uint8_t>& expected, const std::string& path, FileAPI& fs);

}  // namespace kivet
