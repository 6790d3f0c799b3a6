// Pushed files: the record the server sends with "upload", its checks, the protected
// destination patterns and the reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/glob.h"
#include "share/clientconfig/config.h"
#include "share/json.h"
#include "share/logger/logger.h"

namespace kivet {

// The keys are the field names, in this order.
struct UploadedFile {
  std::string ID;
  std::string SourceFilePath;
  std::string DestinationPath;
  uint32_t DestinationFileMode = 0;  // 0: not given
  std::string DestinationFileOwner;
  std::string DestinationFileGroup;
  bool ForceWrite = false;
  bool Sync = false;
  std::vector<uint8_t> Md5Checksum;  // base64 text in JSON, null when empty

  std::string ToBytes() const;
  static kv::Result<UploadedFile> FromBytes(std::string_view bytes);
  kv::Error Validate() const;
  // Refuses a destination whose directory or full path matches a protected pattern; a
  // malformed pattern is logged and skipped. Paths and patterns follow the style's rules.
  kv::Error ValidateDestinationPath(const std::vector<std::string>& protectedPatterns, const Logger& logger,
                                    kv::GlobStyle style = kv::NativeGlobStyle()) const;
};

struct UploadResponseShort {
  std::string ID;        // "uuid"
  std::string Filepath;  // "filepath"
  int64_t SizeBytes = 0; // "size"
};

struct UploadResponse : UploadResponseShort {
  std::string Message;  // "message"
  std::string Status;   // "status": "success" or "ignored"
};

Json UploadResponseToJSON(const UploadResponse& r);

// The directory part of a path, cleaned as the style's paths are; a drive root keeps its
// separator ("C:\"), a name without a directory gives ".".
std::string PathDir(std::string_view path, kv::GlobStyle style = kv::NativeGlobStyle());

std::string Base64Encode(const std::vector<uint8_t>& data);
// The standard alphabet with padding; line breaks are skipped.
kv::Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// Validation step for [file-reception]: every protected pattern must be a well-formed glob.
kv::Error ParseAndValidateFilePushConfig(const FileReceptionConfig& config);

}  // namespace kivet
