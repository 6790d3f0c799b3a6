/*
 * Receives a file pushed by the server. A request is parsed and validated, then compared with an
 * existing destination to decide whether anything has to be written. The content goes over SFTP to
 * a temporary file and is hashed on the way; only a copy with the right checksum gets its mode and
 * owner and is renamed to the destination. Until that rename the old destination stays untouched.
 */
#include "client/upload.h"

#include "lib/base/format.h"
#include "lib/crypto/hash.h"
#include "share/errors/errors.h"

namespace kivet {

namespace {

// Used when the request names no mode. PushDirMode turns it into 0775.
constexpr uint32_t kDefaultDirMode = 0764;

// Returns the raw bytes as a string; the hex digits come from the %x that it is formatted with.
std::string hexOf(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Digests the bytes on their way to the file: one pass over the data instead of a second read of
// the whole copy, and the hashing runs beside the connection's decryption rather than after it.
class HashingReader final : public Reader {
 public:
  explicit HashingReader(Reader& inner) : inner_(inner), md5_(kv::crypto::HashAlg::kMd5) {}
  kv::Result<size_t> Read(uint8_t* buf, size_t len) override {
    auto n = inner_.Read(buf, len);
    // A hashing error does not stop this way of reading. The first one is kept, hashing ends
    // there, and digest() reports it.
    if (n && *n) err_ = err_ ? err_ : md5_.update({buf, *n});
    return n;
  }
  kv::Result<uint64_t> WriteTo(const ByteSink& sink) override {
    return inner_.WriteTo([&](const uint8_t* p, size_t len) -> kv::Error {
      // Here a hashing error stops the copy at once, before the chunk reaches the sink.
      if (auto err = md5_.update({p, len})) return err;
      return sink(p, len);
    });
  }
  // To be called after the copy is complete, since it covers just the bytes that have passed
  // through.
  kv::Result<std::vector<uint8_t>> digest() {
    if (err_) return err_.wrap("failed to calculate md5 checksum");
    return md5_.finish();
  }

 private:
  Reader& inner_;
  kv::crypto::Hasher md5_;
  kv::Error err_;
};

// Adds a separator only where one is missing. On Windows a forward slash at the end counts as
// well, so "C:/up/" and "a.txt" give "C:/up/a.txt".
std::string joinPath(const std::string& dir, const std::string& name, kv::GlobStyle style) {
  const char sep = style == kv::GlobStyle::kWindows ? '\\' : '/';
  if (dir.empty()) return name;
  if (dir.back() == sep || dir.back() == '/') return dir + name;
  return dir + sep + name;
}

}  // namespace

// Takes what follows the last slash: "/srv/files/a.txt" gives "a.txt", while "/srv/files/" gives
// an empty name and is refused. On Windows a backslash is refused too, because it would act as a
// separator once the name is joined to the upload directory.
kv::Result<std::string> TempFileName(const std::string& serverPath, kv::GlobStyle style) {
  const size_t slash = serverPath.find_last_of('/');
  std::string name = slash == std::string::npos ? serverPath : serverPath.substr(slash + 1);
  const bool bad = name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos ||
                   (style == kv::GlobStyle::kWindows && name.find('\\') != std::string::npos);
  if (bad) return kv::Errorf("source file path %q does not end in a plain file name", serverPath);
  return name;
}

// Gives execute, which a directory needs to be entered, to each class that may read. For 0640 the
// read bits 0440 shift to 0110, and the result is 0750.
uint32_t PushDirMode(uint32_t mode) { return mode | ((mode & 0444) >> 2); }

// A second call does nothing and reports no error. The file is closed before the client whose
// session its handle belongs to, and the client is closed even if the file's close failed; two
// errors are joined into one text.
kv::Error SftpSession::Close() {
  if (closed_) return {};
  closed_ = true;
  kv::Error fileErr = RemoteFile ? RemoteFile->close() : kv::Error();
  kv::Error clientErr = SftpCl ? SftpCl->close() : kv::Error();
  if (fileErr && clientErr) return kv::Error(fileErr.text() + ", " + clientErr.text());
  return fileErr ? fileErr : clientErr;
}

kv::Result<std::unique_ptr<ReadCloser>> SSHFileProvider::Open(const std::string& path) {
  auto client = kv::ssh::NewSftpClient(*conn_);
  if (!client) return client.error().wrap("failed to establish sftp connection to the server");
  auto file = (*client)->openRead(path);
  if (!file) {
    (void)(*client)->close();
    return file.error();
  }
  // The session takes both, as the file can be read only while its client lives.
  return std::unique_ptr<ReadCloser>(std::make_unique<SftpSession>(std::move(*file), std::move(*client)));
}

// A destination that does not exist is always written, and so is one with ForceWrite. Otherwise
// the file is written only if sync is asked for and something differs. Skipping is a normal answer
// with the status "ignored", not an error.
kv::Result<UploadResponse> UploadManager::HandleUploadRequest(std::string_view payload) {
  if (!options_.IsFileReceptionEnabled()) {
    logger_.Debugf("%v", ErrUploadsDisabled());
    return ErrUploadsDisabled();
  }
  logger_.Debugf("got request %s", payload);
  auto f = getUploadedFile(payload);
  if (!f) return f.error();
  auto exists = fs_.Exist(f->DestinationPath);
  if (!exists) return exists.error();
  if (*exists && !f->ForceWrite) {
    auto sync = fileShouldBeSynched(*f);
    if (!sync) return sync.error();
    if (!*sync) {
      std::string text = kv::Sprintf("file %s already exists, should not be synched or overwritten with force",
                                     f->DestinationPath);
      logger_.Infof("%s", text);
      UploadResponse r;
      r.ID = f->ID;
      r.Filepath = f->DestinationPath;
      r.Message = text;
      r.Status = "ignored";
      return r;
    }
    logger_.Debugf("file %s should be synched", f->DestinationPath);
  }
  return handleWritingFile(*f);
}

kv::Result<UploadedFile> UploadManager::getUploadedFile(std::string_view payload) {
  auto f = UploadedFile::FromBytes(payload);
  if (!f) return f.error();
  if (auto err = f->Validate()) return err;
  if (auto err = f->ValidateDestinationPath(options_.GetProtectedUploadDirs(), logger_)) return err;
  // A name that leaves the temporary directory is refused before anything is fetched or removed.
  if (auto name = TempFileName(f->SourceFilePath); !name) return name.error();
  return f;
}

// True at the first difference found, in content, then mode, then owner or group. Mode 0 and empty
// names mean that the request does not care, so they are not compared. Without Sync the answer is
// false before the file is read.
kv::Result<bool> UploadManager::fileShouldBeSynched(const UploadedFile& f) {
  if (!f.Sync) return false;
  auto same = Md5HashMatch(f.Md5Checksum, f.DestinationPath, fs_);
  if (!same) return same.error();
  if (!*same) {
    logger_.Debugf("destination file %s has a different hash sum than the provided %x, the file should be synched",
                   f.DestinationPath, hexOf(f.Md5Checksum));
    return true;
  }
  if (f.DestinationFileMode != 0) {
    auto mode = fs_.GetFileMode(f.DestinationPath);
    if (!mode) return mode.error();
    if (*mode != f.DestinationFileMode) {
      logger_.Debugf("destination file %s has a different file mode than the provided %v, the file should be synched",
                     f.DestinationPath, FileModeString(f.DestinationFileMode));
      return true;
    }
  }
  if (!f.DestinationFileOwner.empty() || !f.DestinationFileGroup.empty()) {
    auto match = fileOwnerOrGroupMatch(f.DestinationPath, f.DestinationFileOwner, f.DestinationFileGroup);
    if (!match) return match.error();
    if (!*match) {
      logger_.Debugf("destination file %s has a different file owner or group than the provided ones %s:%s, ",
                     f.DestinationPath, f.DestinationFileOwner, f.DestinationFileGroup);
      return true;
    }
  }
  return false;
}

// Names are resolved to ids and compared with those of the file, uid first and gid second. An
// empty name matches anything; an unknown one is an error rather than a mismatch.
kv::Result<bool> UploadManager::fileOwnerOrGroupMatch(const std::string& path, const std::string& owner,
                                                      const std::string& group) {
  auto ids = fs_.GetFileOwnerAndGroup(path);
  if (!ids) return ids.error().wrap("failed to read uid and gid of file " + path);
  if (!owner.empty()) {
    auto uid = users_.GetUIDByName(owner);
    if (!uid) return uid.error();
    if (*uid != ids->first) return false;
  }
  if (!group.empty()) {
    auto gid = users_.GetGidByName(group);
    if (!gid) return gid.error();
    if (*gid != ids->second) return false;
  }
  return true;
}

// Mode and owner are set on the temporary file, so the destination does not appear with the wrong
// ones first. If either step fails, the push goes on and still ends in "success"; the failure is
// only told in the message.
kv::Result<UploadResponse> UploadManager::handleWritingFile(const UploadedFile& f) {
  auto copied = copyFileToTempLocation(f);
  if (!copied) return copied.error();
  const auto& [size, tempPath] = *copied;
  std::vector<std::string> messages;
  if (f.DestinationFileMode != 0) {
    if (auto err = fs_.ChangeMode(tempPath, f.DestinationFileMode)) {
      messages.push_back(kv::Sprintf("chmod failed: %v", err));
    } else {
      logger_.Debugf("chmoded file %s: %v", tempPath, FileModeString(f.DestinationFileMode));
    }
  }
  if (auto err = chownFile(tempPath, f.DestinationFileOwner, f.DestinationFileGroup)) {
    messages.push_back(kv::Sprintf("chown of %s failed: %v", tempPath, err));
  }
  if (auto err = moveFileToDestination(tempPath, f)) return err;
  logger_.Debugf("copied remote file %s to the temp path %s", f.SourceFilePath, tempPath);
  messages.push_back("file successfully copied to destination " + f.DestinationPath);
  std::string message;
  // Joined by a bare dot, for example "chmod failed: denied.file successfully copied to
  // destination /etc/a".
  for (size_t i = 0; i < messages.size(); ++i) message += (i ? "." : "") + messages[i];
  logger_.Debugf("%s", message);
  UploadResponse r;
  r.ID = f.ID;
  r.Filepath = f.DestinationPath;
  r.SizeBytes = size;
  r.Message = message;
  r.Status = "success";
  return r;
}

// Returns the size and path of a copy whose checksum matched. The path is the upload directory
// plus the last part of the source path.
kv::Result<std::pair<int64_t, std::string>> UploadManager::copyFileToTempLocation(const UploadedFile& f) {
  const std::string dir = options_.GetUploadDir();
  // The agent's own folder: a push's mode without owner write would fail every later push.
  auto created =
      fs_.CreateDirIfNotExists(dir, PushDirMode(f.DestinationFileMode ? f.DestinationFileMode : kDefaultDirMode) | 0700);
  if (!created) return created.error();
  if (*created) logger_.Debugf("created temp dir %s for uploaded files", dir);
  auto name = TempFileName(f.SourceFilePath);
  if (!name) return name.error();
  const std::string tempPath = joinPath(dir, *name, kv::NativeGlobStyle());
  auto exists = fs_.Exist(tempPath);
  if (!exists) return exists.error();
  // May be left from an earlier push, for instance one whose rename failed.
  if (*exists) {
    logger_.Debugf("temp file %s already exists, will delete it", tempPath);
    if (auto err = fs_.Remove(tempPath)) return err;
  }
  auto source = source_.Open(f.SourceFilePath);
  if (!source) return source.error();
  HashingReader hashed(**source);
  // Pulls the data through the hashing reader, so the digest is complete once this returns.
  auto n = fs_.CreateFile(tempPath, hashed);
  (void)(*source)->Close();
  if (!n) {
    // A part of the file is of no use and may be what filled the disk.
    if (auto err = fs_.Remove(tempPath)) logger_.Errorf("failed to remove %s: %v", tempPath, err);
    return n.error();
  }
  logger_.Debugf("copied %d bytes from server path %s to temp path %s", *n, f.SourceFilePath, tempPath);
  auto sum = hashed.digest();
  if (!sum) return sum.error();
  if (*sum == f.Md5Checksum) return std::pair{*n, tempPath};
  // A copy with the wrong content must not stay behind under the temporary name.
  if (auto err = fs_.Remove(tempPath)) logger_.Errorf("failed to remove %s: %v", tempPath, err);
  return kv::Errorf("md5 check failed: checksum from server %x doesn't equal the calculated checksum",
                    hexOf(f.Md5Checksum));
}

kv::Error UploadManager::chownFile(const std::string& path, const std::string& owner, const std::string& group) {
  if (owner.empty() && group.empty()) return {};
  auto current = users_.GetCurrentUserAndGroup();
  if (!current) return current.error();
  // The temporary file was just created by this process, so a chown to the current user or group
  // would change nothing. A name that was left empty is ignored: owner "root" without a group is
  // skipped when the current user is root.
  const bool same = (!owner.empty() && group.empty() && owner == current->user) ||
                    (owner.empty() && !group.empty() && group == current->group) ||
                    (owner == current->user && group == current->group);
  if (same) {
    logger_.Debugf("given user %s and/or group %s match current user %s and/or group %s therefore no chown is needed",
                   owner, group, current->user, current->group);
    return {};
  }
  if (auto err = fs_.ChangeOwner(path, owner, group)) return err;
  logger_.Debugf("chowned file %s, %s:%s", path, owner, group);
  return {};
}

kv::Error UploadManager::moveFileToDestination(const std::string& tempPath, const UploadedFile& f) {
  const std::string dir = PathDir(f.DestinationPath);
  // The directory's mode follows from the file's, so a file pushed with 0640 creates a 0750
  // directory.
  auto created = fs_.CreateDirIfNotExists(dir, PushDirMode(f.DestinationFileMode ? f.DestinationFileMode : kDefaultDirMode));
  if (!created) return created.error();
  if (*created) logger_.Debugf("created destination file dir %s for the uploaded file", dir);
  auto exists = fs_.Exist(f.DestinationPath);
  if (!exists) return exists.error();
  // The rename replaces the old file in one step: removing it first would lose it whenever the
  // rename then fails.
  if (*exists) logger_.Debugf("destination file %s already exists, will delete it", f.DestinationPath);
  // If this fails, the old destination is still there with its former content.
  return fs_.Rename(tempPath, f.DestinationPath);
}

}  // namespace kivet
