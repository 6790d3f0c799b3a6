/*
 * Implements the platform file calls and the account lookups with POSIX system calls. Modes are
 * translated between the constants of files.h and the system's bits by modeOf and sysMode as they
 * pass in and out. open hands out an FdFile, which owns the descriptor until it is closed or
 * destroyed. rename falls back to moveAcross when the target lies on another file system. chown
 * turns names into ids through UserIdText and GroupIdText, which share one retrying lookup with
 * the calls that go from id to name.
 */
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "lib/base/syserror.h"
#include "share/files/accounts.h"
#include "share/files/files_platform.h"

namespace kivet {
namespace files_platform {
namespace {

// The error number is a parameter, not read from errno here, so a caller such as remove can report
// a value it saved before a later call overwrote it.
kv::Error fail(const char* op, const std::string& path, int err) {
  return kv::PathError(op, path, std::error_code(err, std::generic_category()));
}

// The nine permission bits are copied as they are; the type and the special bits are mapped one by
// one. A regular file gets no type bit, so 0644 stays 0644.
uint32_t modeOf(const struct stat& st) {
  uint32_t m = st.st_mode & 0777;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= kModeDir; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFSOCK: m |= kModeSocket; break;
    case S_IFBLK: m |= kModeDevice; break;
    // A character device carries both bits, so a test for kModeDevice alone finds both kinds of
    // device.
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    default: break;
  }
  if (st.st_mode & S_ISUID) m |= kModeSetuid;
  if (st.st_mode & S_ISGID) m |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

// The way back from modeOf for the bits that can be set: kModeSetuid | 0755 becomes 04755. Type
// bits are dropped, since neither chmod nor mkdir can set a file's type.
mode_t sysMode(uint32_t mode) {
  mode_t m = mode & 0777;
  if (mode & kModeSetuid) m |= S_ISUID;
  if (mode & kModeSetgid) m |= S_ISGID;
  if (mode & kModeSticky) m |= S_ISVTX;
  return m;
}

// Sole owner of the descriptor. An fd_ of -1 means closed: Read and Write then fail with EBADF,
// and Close succeeds without doing anything.
class FdFile final : public FileStream {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A destructor cannot report a failed close; a caller who needs that result must call Close
  // first.
  ~FdFile() override { (void)Close(); }
  kv::Result<size_t> Read(uint8_t* buf, size_t len) override {
    if (fd_ < 0) return fail("read", path_, EBADF);
    while (true) {
      ssize_t n = ::read(fd_, buf, len);
      // May be fewer bytes than asked for; zero for a nonzero len is the end of the file.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail("read", path_, errno);
    }
  }
  kv::Result<size_t> Write(const uint8_t* buf, size_t len) override {
    if (fd_ < 0) return fail("write", path_, EBADF);
    size_t done = 0;
    // The system may take only part of the data: if 4 of 10 bytes go first, the next round offers
    // 6 from buf + 4. Success therefore means all of len; after a failure the part already written
    // stays in the file.
    while (done < len) {
      ssize_t n = ::write(fd_, buf + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write", path_, errno);
      // A write that makes no progress without an error would keep this loop running forever.
      if (n == 0) return fail("write", path_, EIO);
      done += static_cast<size_t>(n);
    }
    return done;
  }
  kv::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so that a second Close or the destructor cannot close a number the
    // system has meanwhile given to another file.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return fail("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// True also when the directory is already there, or a symbolic link to one, because stat follows
// links. Read err only after false: it holds EEXIST when an existing directory was accepted.
bool mkdirOne(const std::string& path, uint32_t perm, int& err) {
  if (::mkdir(path.c_str(), sysMode(perm)) == 0) return true;
  err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return false;
}

// Copies from into a new file beside to with from's mode and owner, renames it over to and
// removes from; 0 or the errno of the failed step, with the copy removed.
int moveAcross(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(in);
    return err;
  }
  std::string tmp;
  int out = -1;
  // The copy must lie beside the target, since the final rename works only within one file system.
  // For target /b/x and process 42 the names tried are /b/x.kivet-move-42-0, then -1 and so on.
  // O_EXCL keeps an existing file from being overwritten; only EEXIST moves on to the next name.
  for (int i = 0; i < 100 && out < 0; ++i) {
    tmp = to + ".kivet-move-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    // Only the owner can open the copy while it is being filled; the source's mode follows once
    // the data is complete.
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::vector<uint8_t> buf(256 * 1024);
  while (!err) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // Writes out the whole block even when the system takes it in parts; an error ends both loops.
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
  }
  ::close(in);
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  // Failure here does not stop the move. The negation uses the result, which a plain cast to void
  // does not do for GCC's unused-result warning.
  if (!err) (void)!::fchown(out, st.st_uid, st.st_gid);  // as far as this process may
  // The data must be on disk before the rename and the removal of the source, or a crash could
  // leave the new name with incomplete contents and no original.
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err && errno != EINTR) err = errno;
  if (!err && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
  // The rename is the only step that touches the target, so after any failure both the source and
  // the old target are still as they were.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

StatResult stat(const std::string& path) {
  struct stat st;
  StatResult r;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as missing. A path below a plain file gives ENOTDIR and stays an ordinary
    // error.
    r.notExist = errno == ENOENT;
    r.err = fail("stat", path, errno);
    return r;
  }
  r.st = {modeOf(st), static_cast<uint64_t>(st.st_size), st.st_uid, st.st_gid};
  return r;
}

kv::Error chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), sysMode(mode)) != 0) return fail("chmod", path, errno);
  return {};
}

kv::Error chown(const std::string& path, const std::string& owner, const std::string& group) {
  // An id of -1 tells chown to leave that id alone, which is how an empty owner or group keeps its
  // present value. Both names are resolved before the call, so an unknown group leaves the owner
  // unchanged too.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (!owner.empty()) {
    auto id = UserIdText(owner);
    if (!id) return id.error();
    // UserIdText returns the digits of a uid_t, so stoul has a valid number to parse.
    uid = static_cast<uid_t>(std::stoul(*id));
  }
  if (!group.empty()) {
    auto id = GroupIdText(group);
    if (!id) return id.error();
    gid = static_cast<gid_t>(std::stoul(*id));
  }
  if (::chown(path.c_str(), uid, gid) != 0) return fail("chown", path, errno);
  return {};
}

kv::Error mkdirAll(const std::string& path, uint32_t perm) {
  int err = 0;
  // Each prefix that ends before a slash or at the end of the path is made in turn; repeated and
  // trailing slashes are skipped. "/a//b/" makes "/a", then "/a//b". An empty path succeeds
  // without making anything, and directories made before a failure stay.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    if (!mkdirOne(path.substr(0, i), perm, err)) return fail("mkdir", path.substr(0, i), err);
  }
  return {};
}

kv::Error remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Both reasons are kept because the choice comes later. A directory that is not empty reports
  // rmdir's reason; a missing file reports unlink's ENOENT.
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  const int rmdirErr = errno;
  // As the shell's rm: the directory's reason for a directory, the file's otherwise.
  return fail("remove", path, unlinkErr == EISDIR || unlinkErr == EPERM ? rmdirErr : unlinkErr);
}

kv::Error rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) == 0) return {};
  if (errno != EXDEV) return fail("rename", oldPath + " " + newPath, errno);
  // Another file system: a copy beside the target, renamed over it, so that the target is
  // the old file or the whole new one, never a part.
  if (int err = moveAcross(oldPath, newPath)) return fail("rename", oldPath + " " + newPath, err);
  return {};
}

kv::Result<std::vector<std::string>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return fail("open", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // must be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(d);
  if (err) return fail("readdirent", path, err);
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

kv::Result<std::unique_ptr<FileStream>> open(const std::string& path, OpenHow how) {
  int flags = O_CLOEXEC;
  // Used only when the file is created, and narrowed by the process's umask.
  mode_t perm = 0;
  switch (how) {
    case OpenHow::kRead: flags |= O_RDONLY | O_NONBLOCK; break;
    case OpenHow::kWriteCreate: flags |= O_WRONLY | O_CREAT; perm = 0764; break;
    case OpenHow::kReadWriteEmpty: flags |= O_RDWR | O_CREAT | O_TRUNC; perm = 0666; break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open", path, errno);
  if (how == OpenHow::kRead) {
    // Opened without waiting (a named pipe without a writer would hold the open forever), then
    // read as usual.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return std::unique_ptr<FileStream>(std::make_unique<FdFile>(fd, path));
}

}  // namespace files_platform

namespace {

// getpwnam_r and getgrnam_r want a buffer of a size only a retry can find.
template <class Entry, class Lookup>
kv::Result<Entry*> lookup(Entry& entry, std::vector<char>& buf, Lookup fn, const char* unknown) {
  // The entry's strings point into buf, so the caller must keep both alive and copy what it needs
  // before returning.
  buf.resize(1024);
  while (true) {
    Entry* found = nullptr;
    int rc = fn(&entry, buf.data(), buf.size(), &found);
    // The buffer doubles from 1024 up to 1048576 bytes; if that is still too small, ERANGE is
    // reported as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return kv::Error(std::string(unknown) + ": " + std::generic_category().message(rc));
    // A zero result with no entry means the lookup worked but the account or group does not exist.
    if (!found) return kv::Error(unknown);
    return found;
  }
}

// The name and primary group of an account.
kv::Result<std::pair<std::string, gid_t>> account(uid_t uid) {
  struct passwd pw;
  std::vector<char> buf;
  auto r = lookup(pw, buf, [uid](passwd* e, char* b, size_t n, passwd** out) { return ::getpwuid_r(uid, e, b, n, out); },
                  ("user: unknown userid " + std::to_string(uid)).c_str());
  if (!r) return r.error();
  // The name is copied because pw_name points into buf, which ends with this function.
  return std::pair{std::string((*r)->pw_name), (*r)->pw_gid};
}

kv::Result<std::string> groupName(gid_t gid) {
  struct group gr;
  std::vector<char> buf;
  auto r = lookup(gr, buf, [gid](group* e, char* b, size_t n, group** out) { return ::getgrgid_r(gid, e, b, n, out); },
                  ("group: unknown groupid " + std::to_string(gid)).c_str());
  if (!r) return r.error();
  return std::string((*r)->gr_name);
}

}  // namespace

// The id is returned as decimal text because on Windows the same call gives a SID, which is not a
// number.
kv::Result<std::string> UserIdText(const std::string& name) {
  struct passwd pw;
  std::vector<char> buf;
  auto r = lookup(pw, buf,
                  [&name](passwd* e, char* b, size_t n, passwd** out) { return ::getpwnam_r(name.c_str(), e, b, n, out); },
                  ("user: unknown user " + name).c_str());
  if (!r) return r.error();
  return std::to_string((*r)->pw_uid);
}

kv::Result<std::string> GroupIdText(const std::string& name) {
  struct group gr;
  std::vector<char> buf;
  auto r = lookup(gr, buf,
                  [&name](group* e, char* b, size_t n, group** out) { return ::getgrnam_r(name.c_str(), e, b, n, out); },
                  ("group: unknown group " + name).c_str());
  if (!r) return r.error();
  return std::to_string((*r)->gr_gid);
}

kv::Result<CurrentAccount> CurrentUserAndGroup() {
  // Uses the real user id, not the effective one. The group is the primary group from the
  // account's entry, not the group the process currently runs with.
  auto user = account(::getuid());
  if (!user) return user.error();
  auto group = groupName(user->second);
  if (!group) return group.error();
  return CurrentAccount{user->first, *group};
}

}  // namespace kivet
