// Accounts and groups for file pushes: the current account and identifiers by name.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "share/files/accounts.h"

namespace kivet::system {

class SysUserLookup {
 public:
  virtual ~SysUserLookup() = default;
  virtual kv::Result<CurrentAccount> GetCurrentUserAndGroup() = 0;
  virtual kv::Result<uint32_t> GetGidByName(const std::string& name) = 0;
  virtual kv::Result<uint32_t> GetUIDByName(const std::string& name) = 0;
};

// The platform's accounts. An identifier that is no decimal number (a security identifier on
// Windows) reads as 0, with the parse error printed as a line on standard output.
class SysUserProvider final : public SysUserLookup {
 public:
  kv::Result<CurrentAccount> GetCurrentUserAndGroup() override;
  kv::Result<uint32_t> GetGidByName(const std::string& name) override;
  kv::Result<uint32_t> GetUIDByName(const std::string& name) override;
};

// The identifier text as a decimal 32-bit number, or the parse error's text.
kv::Result<uint32_t> ParseAccountID(const std::string& text);

}  // namespace kivet::system
