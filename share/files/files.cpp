/*
 * Implements the file-system facade over the files_platform calls and adds MD5 checksums. Bulk
 * data moves in chunks: Reader::WriteTo pulls from a source and pushes into a sink, which is a
 * file in CreateFile and a hasher in Md5HashFromReader. JSON and plain texts are held in memory
 * whole and pass through readAll and writeText. Functions that open a stream for their own use
 * close it before they look at the outcome of the transfer, so a failed read or write does not
 * leave it open.
 */
#include "share/files/files.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/crypto/hash.h"
#include "share/files/files_platform.h"

namespace kivet {

namespace fp = files_platform;

std::string FileModeString(uint32_t mode) {
  static constexpr char kTypes[] = "dalTLDpSugct?";
  std::string s;
  for (int i = 0; i < 13; ++i) {
    // Letter i stands for bit 31 - i, so "d" is kModeDir and "L" is kModeSymlink. Several may
    // appear: kModeDevice with kModeCharDevice gives "Dc".
    if (mode & (1u << (31 - i))) s += kTypes[i];
  }
  if (s.empty()) s = "-";
  static constexpr char kPerm[] = "rwxrwxrwx";
  // Runs from bit 8, the owner's read, down to bit 0: 0644 gives "rw-r--r--".
  for (int i = 0; i < 9; ++i) s += (mode & (1u << (8 - i))) ? kPerm[i] : '-';
  return s;
}

// Stops at the first error from either side. The total grows only after the sink has accepted a
// chunk, and a read of 0 bytes is the end.
kv::Result<uint64_t> Reader::WriteTo(const ByteSink& sink) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  while (true) {
    auto n = Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) return total;
    if (auto err = sink(buf.data(), *n)) return err;
    total += *n;
  }
}

kv::Error FileSystem::ChangeMode(const std::string& path, uint32_t mode) {
  if (mode == 0) return {};
  auto st = fp::stat(path);
  if (st.err) return st.err;
  // Compares the whole value, type and special bits included, not just the permissions.
  if (st.st.mode == mode) return {};
  return fp::chmod(path, mode);
}

kv::Error FileSystem::ChangeOwner(const std::string& path, const std::string& owner, const std::string& group) {
  return fp::chown(path, owner, group);
}

kv::Result<bool> FileSystem::CreateDirIfNotExists(const std::string& rawPath, uint32_t mode) {
  const auto first = rawPath.find_first_not_of(" \t\n\v\f\r");
  // A path of nothing but blanks counts as empty. Otherwise blanks at both ends are cut off and
  // those inside stay.
  if (first == std::string::npos) return kv::Error("data directory cannot be empty");
  const std::string path = rawPath.substr(first, rawPath.find_last_not_of(" \t\n\v\f\r") - first + 1);
  auto exists = Exist(path);
  if (!exists) return exists.error().wrap("failed to read folder info " + path);
  // Whatever already exists at the path is left as it is, its mode included.
  if (*exists) return false;
  if (auto err = fp::mkdirAll(path, mode)) return err.wrap("failed to create folder " + path);
  return true;
}

kv::Result<int64_t> FileSystem::CreateFile(const std::string& path, Reader& reader) {
  auto f = fp::open(path, fp::OpenHow::kWriteCreate);
  if (!f) return f.error();
  auto n = reader.WriteTo([&](const uint8_t* p, size_t len) -> kv::Error {
    auto w = (*f)->Write(p, len);
    return w ? kv::Error() : w.error();
  });
  // A full disk may only show when the last blocks go out: the close counts.
  kv::Error closeErr = (*f)->Close();
  // A transfer error wins over a close error, as it came first.
  if (!n) return n.error();
  if (closeErr) return closeErr;
  return static_cast<int64_t>(*n);
}

kv::Result<bool> FileSystem::Exist(const std::string& path) {
  auto st = fp::stat(path);
  // Absence is an answer here, not a failure, so it must be tested before err.
  if (st.notExist) return false;
  if (st.err) return st.err;
  return true;
}

kv::Result<uint32_t> FileSystem::GetFileMode(const std::string& path) {
  auto st = fp::stat(path);
  if (st.err) return st.err;
  return st.st.mode;
}

kv::Result<std::pair<uint32_t, uint32_t>> FileSystem::GetFileOwnerAndGroup(const std::string& path) {
  auto st = fp::stat(path);
  if (st.err) return st.err;
  return std::pair{st.st.uid, st.st.gid};
}

kv::Error FileSystem::MakeDirAll(const std::string& path) {
  if (auto err = fp::mkdirAll(path, 0777)) return kv::Errorf("failed to create dir %q: %s", path, err);
  return {};
}

kv::Result<std::unique_ptr<FileStream>> FileSystem::Open(const std::string& path) {
  return fp::open(path, fp::OpenHow::kRead);
}

kv::Result<std::vector<FileInfo>> FileSystem::ReadDir(const std::string& path) {
  auto names = fp::listDir(path);
  if (!names) return kv::Errorf("failed to read directory: %s", names.error());
  // Sorted by bytes, so the result does not depend on the order in which the platform lists names.
  std::sort(names->begin(), names->end());
  std::vector<FileInfo> out;
  for (const auto& name : *names) {
    // Lstat in spirit: an entry that vanished or a dangling link still lists, with what is known.
    auto st = fp::stat(fp::join(path, name));
    // A failed stat neither drops the entry nor fails the listing; the entry is reported with
    // kModeSymlink as its mode.
    out.push_back({name, st.st.size, st.err ? kModeSymlink : st.st.mode});
  }
  return out;
}

namespace {

// Collects chunks of up to 64 KiB until a read returns 0; on an error the part read so far is
// discarded.
kv::Result<std::string> readAll(FileStream& f) {
  std::string data;
  uint8_t buf[64 * 1024];
  while (true) {
    auto n = f.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
}

kv::Error writeText(const std::string& path, std::string_view text) {
  auto f = fp::open(path, fp::OpenHow::kReadWriteEmpty);
  if (!f) return kv::Errorf("failed to create file: %s", f.error());
  auto w = (*f)->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  (void)(*f)->Close();
  if (!w) return kv::Errorf("failed to write data to file: %v", w.error());
  return {};
}

}  // namespace

kv::Error FileSystem::ReadJSON(const std::string& path, Json& destination) {
  auto f = fp::open(path, fp::OpenHow::kRead);
  // An open failure is carried in data, so it gets the same message prefix as a read failure.
  kv::Result<std::string> data = f ? readAll(**f) : kv::Result<std::string>(f.error());
  if (f) (void)(*f)->Close();
  if (!data) return kv::Errorf("failed to read data from file: %s", data.error());
  auto j = ParseJSON(*data);
  if (!j) return kv::Errorf("failed to decode data into *interface {}: %s", j.error());
  // Assigned only after parsing succeeded, so a missing or malformed file leaves destination
  // unchanged.
  destination = std::move(*j);
  return {};
}

kv::Error FileSystem::Remove(const std::string& path) { return fp::remove(path); }

kv::Error FileSystem::Rename(const std::string& oldPath, const std::string& newPath) {
  return fp::rename(oldPath, newPath);
}

kv::Error FileSystem::Write(const std::string& path, std::string_view text) { return writeText(path, text); }

kv::Error FileSystem::WriteJSON(const std::string& path, const Json& value) {
  return writeText(path, MarshalJSON(value, 1, '\t') + "\n");
}

kv::Result<std::vector<uint8_t>> Md5HashFromReader(Reader& reader) {
  kv::crypto::Hasher h(kv::crypto::HashAlg::kMd5);
  // An error from the hasher ends the read loop and comes back through n, with the same prefix as
  // a read error.
  auto n = reader.WriteTo([&](const uint8_t* p, size_t len) { return h.update({p, len}); });
  if (!n) return n.error().wrap("failed to calculate md5 checksum");
  return h.finish();
}

// Reads through the given fs, so the check works with any FileAPI. A file that cannot be opened or
// read is an error, not a mismatch.
kv::Result<bool> Md5HashMatch(const std::vector<uint8_t>& expected, const std::string& path, FileAPI& fs) {
  auto f = fs.Open(path);
  if (!f) return f.error();
  auto sum = Md5HashFromReader(**f);
  (void)(*f)->Close();
  if (!sum) return sum.error();
  return *sum == expected;
}

}  // namespace kivet
