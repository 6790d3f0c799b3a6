/*
 * Checks the three outcomes of GetOS and the JSON form of a nearly empty ConnectionRequest, with
 * NoHostFacts in place of a real host.
 */
#include "client/connection_request.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

TEST(GetOSTest, Forms) {
  NoHostFacts none;  // its uname fails
  auto ctx = kv::Context::Background();
  // The members are in the order OS, Platform, PlatformFamily, PlatformVersion, so the expected
  // text swaps the last two.
  HostInfo win{"windows", "Microsoft Windows 11 Pro", "Standalone Workstation", "10.0.22631 Build 22631"};
  auto w = GetOS(ctx, none, &win);
  ASSERT_TRUE(w);
  EXPECT_EQ(w.value(), "Microsoft Windows 11 Pro 10.0.22631 Build 22631 Standalone Workstation");
  auto missing = GetOS(ctx, none, nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.value(), "unknown");
  HostInfo other{"linux", "debian", "debian", "12"};
  EXPECT_FALSE(GetOS(ctx, none, &other));  // the uname error comes back
}

TEST(ConnectionRequestTest, NullsAndTunnels) {
  ConnectionRequest r;
  r.Remotes = std::vector<Remote>{Remote{}};
  Json j = ConnectionRequestToJSON(r);
  EXPECT_TRUE(j["IPv4"].is_null());
  EXPECT_TRUE(j["Tags"].is_null());
  EXPECT_TRUE(j["Labels"].is_null());
  ASSERT_TRUE(j["Remotes"].is_array());
  EXPECT_TRUE(j["Remotes"][0].is_object());
  // Holds for the default 0 too, since the member is a uint64_t.
  EXPECT_TRUE(j["MemoryTotal"].is_number_unsigned());
}

}  // namespace
}  // namespace kivet
