/*
 * Checks the number parser on boundary and malformed text, and the provider against the accounts
 * of the machine that runs the tests. The second part therefore needs a named current user and,
 * off Windows, a user and a group called root.
 */
#include "client/system/sysuser.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kivet::system {
namespace {

TEST(ParseAccountID, DecimalOnly) {
  struct Case {
    std::string text, want;  // want: the number, or the error
  } cases[] = {
      {"0", "0"},
      {"1000", "1000"},
      {"4294967295", "4294967295"},
      {"4294967296", "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"S-1-5-21-1-2-3-500", "strconv.ParseUint: parsing \"S-1-5-21-1-2-3-500\": invalid syntax"},
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseAccountID(c.text);
    // A parsed number is turned back into text, so one column can hold either outcome and an
    // unexpected success or failure shows as a mismatch.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.want);
  }
}

TEST(SysUserProvider, LooksUpRealAccounts) {
  SysUserProvider p;
  auto me = p.GetCurrentUserAndGroup();
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_FALSE(me->user.empty());
  EXPECT_FALSE(me->group.empty());
  // An unknown name has to stay an error; 0 stands only for identifiers that were found but are
  // not decimal.
  EXPECT_FALSE(p.GetUIDByName("kivet-no-such-user"));
  EXPECT_FALSE(p.GetGidByName("kivet-no-such-group"));
#ifndef _WIN32
  EXPECT_EQ(p.GetUIDByName(me->user).value(), ::getuid());
  EXPECT_EQ(p.GetUIDByName("root").value(), 0u);
  EXPECT_EQ(p.GetGidByName("root").value(), 0u);
#else
  // Security identifiers are no numbers: a known account reads as 0.
  EXPECT_EQ(p.GetUIDByName(me->user).value(), 0u);
#endif
}

}  // namespace
}  // namespace kivet::system
