// SFTP version 3 packets (draft-ietf-secsh-filexfer-02) that the client reads, decoded from
// one message body (type byte first) with every length checked.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/ssh/wire.h"

namespace kv::ssh::sftp {

enum Type : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
};

enum Status : uint32_t { kOk = 0, kEof = 1 };
constexpr uint32_t kOpenRead = 0x00000001;

// One reply to a request: STATUS, HANDLE or DATA.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t status = 0;
  std::string message;  // STATUS
  wire::View bytes;     // HANDLE: the handle; DATA: the data (a view into the message)
  static Result<Reply> decode(wire::View msg);
};

// The VERSION message's version number (extensions are ignored).
Result<uint32_t> decodeVersion(wire::View msg);

// "sftp: <server message> (<status name>)".
Error statusError(uint32_t status, const std::string& message);

}  // namespace kv::ssh::sftp
