// SFTP version 3 client over the "sftp" subsystem of a session channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/ssh/ssh.h"

namespace kv::ssh {

class SftpFile {
 public:
  virtual ~SftpFile() = default;
  // Reads the whole rest of the file into sink with several requests in flight.
  virtual Result<uint64_t> readAll(const std::function<Error(const uint8_t*, size_t)>& sink) = 0;
  // Up to len bytes at the current offset with one request; 0 at the end of the file.
  virtual Result<size_t> read(uint8_t* buf, size_t len) = 0;
  virtual Error close() = 0;
};

class SftpClient {
 public:
  virtual ~SftpClient() = default;
  // Opens read-only. Status errors carry the server's message.
  virtual Result<std::unique_ptr<SftpFile>> openRead(const std::string& path) = 0;
  virtual Error close() = 0;
};

// Opens a session channel, starts the "sftp" subsystem and runs the version exchange.
Result<std::unique_ptr<SftpClient>> NewSftpClient(Connection& conn);

}  // namespace kv::ssh
