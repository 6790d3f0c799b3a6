/*
 * Checks the platform source against the real loopback of the machine it runs on, so it needs an
 * interface named lo that is up.
 */
#include <gtest/gtest.h>

#include "client/monitoring/networking/watcher.h"

namespace kivet::monitoring {
namespace {

TEST(LinuxNet, LoopbackWithItsFlagsAndCounters) {
  auto net = NewPlatformNetSource();
  auto ifs = net->Interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().text();
  const InterfaceStat* lo = nullptr;
  for (const auto& i : ifs.value()) {
    if (i.Name == "lo") lo = &i;
  }
  ASSERT_TRUE(lo);
  // An index of 0 would mean that the name lookup failed.
  EXPECT_GT(lo->Index, 0);
  EXPECT_NE(std::find(lo->Flags.begin(), lo->Flags.end(), "loopback"), lo->Flags.end());
  EXPECT_NE(std::find(lo->Flags.begin(), lo->Flags.end(), "up"), lo->Flags.end());
  auto counters = net->IOCounters();
  ASSERT_TRUE(counters.ok());
  bool found = false;
  // Interfaces and counters are joined by name elsewhere, so both must call it lo.
  for (const auto& c : counters.value()) found = found || c.Name == "lo";
  EXPECT_TRUE(found);
  EXPECT_FALSE(net->LinkSpeed("lo").ok());  // no link speed for a loopback
}

}  // namespace
}  // namespace kivet::monitoring
