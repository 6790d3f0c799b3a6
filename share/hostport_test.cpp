/*
 * Runs SplitHostPort over a table of accepted and refused addresses, and sends each accepted one
 * through JoinHostPort and back.
 */
#include "share/hostport.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:22", "127.0.0.1", "22", nullptr},
      {"[::1]:22", "::1", "22", nullptr},
      {":53", "", "53", nullptr},
      {"example.com:", "example.com", "", nullptr},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1:22", nullptr, nullptr, "address ::1:22: too many colons in address"},
      {"[::1]22", nullptr, nullptr, "address [::1]22: missing port in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"a[b:22", nullptr, nullptr, "address a[b:22: unexpected '[' in address"},
      {"a]b:22", nullptr, nullptr, "address a]b:22: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // A row with an error text expects a refusal and leaves host and port null, so it must not
    // reach the comparisons below.
    if (c.err) {
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    // The host "::1" comes out without brackets; JoinHostPort has to put them back, or the second
    // split would fail on too many colons.
    EXPECT_EQ(SplitHostPort(JoinHostPort(r->host, r->port))->host, c.host);
  }
}

}  // namespace
}  // namespace kivet
