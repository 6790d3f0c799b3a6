/*
 * Runs SplitHostPort over a table of good and bad addresses, and feeds good results back through
 * JoinHostPort.
 */
#include "lib/net/hostport.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:22", "::1", "22", ""},
      {":22", "", "22", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1:22", "", "", "address ::1:22: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:2:3", "", "", "address [::1]:2:3: too many colons in address"},
      {"[::1:22", "", "", "address [::1:22: missing ']' in address"},
      {"a[b:22", "", "", "address a[b:22: unexpected '[' in address"},
      {"ab]:22", "", "", "address ab]:22: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // A non-empty err marks a row that must fail with exactly that text.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    // The round trip holds for these rows, but not for every input: "[h]:1" would come back as
    // "h:1", since brackets are added only for a host with a colon.
    EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
  }
}

}  // namespace
}  // namespace kv
