// File pushes: "upload" decides whether the server's file is needed, fetches it over SFTP on
// the connection that carried the request into the temporary directory, checks its MD5, sets
// mode and owner and moves it into place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/system/sysuser.h"
#include "lib/base/error.h"
#include "lib/ssh/sftp.h"
#include "share/clientconfig/config.h"
#include "share/files/files.h"
#include "share/logger/logger.h"
#include "share/models/uploaded_file.h"

namespace kivet {

class OptionsProvider {
 public:
  virtual ~OptionsProvider() = default;
  virtual std::vector<std::string> GetProtectedUploadDirs() const = 0;
  virtual std::string GetUploadDir() const = 0;
  virtual bool IsFileReceptionEnabled() const = 0;
};

// The settings of the configuration holder.
class HolderOptions final : public OptionsProvider {
 public:
  explicit HolderOptions(std::shared_ptr<ClientConfigHolder> holder) : holder_(std::move(holder)) {}
  std::vector<std::string> GetProtectedUploadDirs() const override { return holder_->GetProtectedUploadDirs(); }
  std::string GetUploadDir() const override { return holder_->GetUploadDir(); }
  bool IsFileReceptionEnabled() const override { return holder_->IsFileReceptionEnabled(); }

 private:
  std::shared_ptr<ClientConfigHolder> holder_;
};

class SourceFileProvider {
 public:
  virtual ~SourceFileProvider() = default;
  virtual kv::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) = 0;
};

// One server file open over SFTP. WriteTo keeps several reads in flight and hands the data on
// as it arrives, so nothing holds more than the reads in flight.
class SftpSession final : public ReadCloser {
 public:
  SftpSession(std::unique_ptr<kv::ssh::SftpFile> file, std::unique_ptr<kv::ssh::SftpClient> client)
      : RemoteFile(std::move(file)), SftpCl(std::move(client)) {}
  ~SftpSession() override { (void)Close(); }
  kv::Result<size_t> Read(uint8_t* buf, size_t len) override { return RemoteFile->read(buf, len); }
  kv::Result<uint64_t> WriteTo(const ByteSink& sink) override { return RemoteFile->readAll(sink); }
  // The file, then the client; both failures joined by ", ".
  kv::Error Close() override;

  std::unique_ptr<kv::ssh::SftpFile> RemoteFile;
  std::unique_ptr<kv::ssh::SftpClient> SftpCl;

 private:
  bool closed_ = false;
};

// Opens the "sftp" subsystem on a new session channel of the connection; nothing is dialled.
class SSHFileProvider final : public SourceFileProvider {
 public:
  explicit SSHFileProvider(std::shared_ptr<kv::ssh::Connection> conn) : conn_(std::move(conn)) {}
  kv::Result<std::unique_ptr<ReadCloser>> Open(const std::string& path) override;

 private:
  std::shared_ptr<kv::ssh::Connection> conn_;
};

class UploadManager {
 public:
  UploadManager(Logger logger, FileAPI& fs, const OptionsProvider& options, SourceFileProvider& source,
                system::SysUserLookup& users)
      : logger_(std::move(logger)), fs_(fs), options_(options), source_(source), users_(users) {}

  kv::Result<UploadResponse> HandleUploadRequest(std::string_view payload);

 private:
  kv::Result<UploadedFile> getUploadedFile(std::string_view payload);
  kv::Result<bool> fileShouldBeSynched(const UploadedFile& f);
  kv::Result<bool> fileOwnerOrGroupMatch(const std::string& path, const std::string& owner, const std::string& group);
  kv::Result<UploadResponse> handleWritingFile(const UploadedFile& f);
  kv::Result<std::pair<int64_t, std::string>> copyFileToTempLocation(const UploadedFile& f);
  kv::Error chownFile(const std::string& path, const std::string& owner, const std::string& group);
  kv::Error moveFileToDestination(const std::string& tempPath, const UploadedFile& f);

  Logger logger_;
  FileAPI& fs_;
  const OptionsProvider& options_;
  SourceFileProvider& source_;
  system::SysUserLookup& users_;
};

// The name the temporary copy takes: the last element of the server's path, or an error when
// that element is empty, "." or "..", or holds this platform's separator or a NUL, any of which
// would put the copy outside the temporary directory or give it no name of its own.
kv::Result<std::string> TempFileName(const std::string& serverPath, kv::GlobStyle style = kv::NativeGlobStyle());

// The mode of a directory made for a push: the push's mode, searchable wherever it is readable.
uint32_t PushDirMode(uint32_t mode);

}  // namespace kivet
