/*
 * Turns the platform's textual account and group identifiers into 32-bit numbers. A lookup by name
 * fetches the identifier as text, and idOrZero passes it through ParseAccountID. A failed lookup
 * stays an error, while text that does not parse becomes 0.
 */
#include "client/system/sysuser.h"

#include <cstdio>

#include "lib/base/format.h"

namespace kivet::system {

namespace {

kv::Result<uint32_t> idOrZero(const kv::Result<std::string>& text) {
  if (!text) return text.error();
  auto id = ParseAccountID(text.value());
  if (id) return id;
  std::printf("%s\n", id.error().text().c_str());
  std::fflush(stdout);
  return uint32_t{0};
}

}  // namespace

kv::Result<uint32_t> ParseAccountID(const std::string& text) {
  const auto fail = [&](const char* why) { return kv::Errorf("strconv.ParseUint: parsing %q: %s", text, why); };
  // Empty text would otherwise skip the loop and parse as 0.
  if (text.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v small enough that the next multiplication cannot wrap 64
    // bits: 4294967296 is refused at its tenth digit.
    if (v > UINT32_MAX) return fail("value out of range");
  }
  return static_cast<uint32_t>(v);
}

kv::Result<CurrentAccount> SysUserProvider::GetCurrentUserAndGroup() { return CurrentUserAndGroup(); }
kv::Result<uint32_t> SysUserProvider::GetGidByName(const std::string& name) { return idOrZero(GroupIdText(name)); }
kv::Result<uint32_t> SysUserProvider::GetUIDByName(const std::string& name) { return idOrZero(UserIdText(name)); }

}  // namespace kivet::system
