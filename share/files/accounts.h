// Accounts and groups by name, as the platform identifies them: the decimal uid or gid on
// POSIX, the security identifier text ("S-1-5-...") on Windows. An unknown name is an error.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace kivet {

kv::Result<std::string> UserIdText(const std::string& name);
kv::Result<std::string> GroupIdText(const std::string& name);

// The account the process runs as and that account's primary group, by name.
struct CurrentAccount {
  std::string user, group;
};
kv::Result<CurrentAccount> CurrentUserAndGroup();

}  // namespace kivet
