/*
 * Runs the platform's real fact sources on the machine at hand and checks them for plausibility
 * and agreement with one another. One SysInfo serves the whole first test, so state it keeps
 * between calls counts: the I/O wait percentage needs an earlier sample. The second test reads the
 * system id and is skipped where there is none.
 */
#include <gtest/gtest.h>

#include "client/system/host_facts.h"
#include "client/system/sysinfo.h"

namespace kivet::system {
namespace {

// The real facility on this machine: plausible values, never exact ones.
TEST(PlatformSysInfoTest, PlausibleValuesOnThisHost) {
  auto info = NewSysInfo();
  const auto bg = kv::Context::Background();

  auto name = info->Hostname();
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_FALSE(name->empty());

  auto host = info->HostInfo(bg);
  ASSERT_TRUE(host.ok()) << host.error().text();
  EXPECT_TRUE(host->OS == "linux" || host->OS == "windows") << host->OS;
  // HostInfo obtains the name on its own, and it has to agree with the direct call.
  EXPECT_EQ(host->Hostname, *name);
  EXPECT_FALSE(host->Platform.empty());
  EXPECT_FALSE(host->KernelVersion.empty());
  // At least the test process itself must be counted.
  EXPECT_GT(host->Procs, 0u);

  CPUInfoResult cpu = info->CPUInfo(bg);
  EXPECT_TRUE(cpu.err.ok()) << cpu.err.text();
  EXPECT_GE(cpu.info.NumCores, 1);
  EXPECT_FALSE(cpu.info.CPUs.empty());

  auto mem = info->MemoryStats(bg);
  ASSERT_TRUE(mem.ok()) << mem.error().text();
  EXPECT_GT(mem->Total, 0u);
  EXPECT_LE(mem->Available, mem->Total);

  auto busy = info->CPUPercent(bg);
  ASSERT_TRUE(busy.ok()) << busy.error().text();
  EXPECT_GE(*busy, 0);
  EXPECT_LE(*busy, 100);
  // The I/O wait share is worked out between two samples. The first call can only store its sample
  // and must fail; the second has something to compare with. The CPUPercent call before it does
  // not count as that reference, so the order of these two calls matters.
  EXPECT_FALSE(info->CPUPercentIOWait(bg).ok());  // no reference yet
  auto io = info->CPUPercentIOWait(bg);
  ASSERT_TRUE(io.ok()) << io.error().text();
  EXPECT_GE(*io, 0);
  EXPECT_LE(*io, 100);

  auto addrs = info->InterfaceAddrs();
  ASSERT_TRUE(addrs.ok()) << addrs.error().text();
  // Only the presence of the list is required, since a host with nothing but loopback addresses
  // gives an empty one.
  EXPECT_TRUE(localIPAddresses(*info).ipv4.has_value());

  auto virt = info->VirtualizationInfo(bg);
  ASSERT_TRUE(virt.ok()) << virt.error().text();
  EXPECT_FALSE(virt->system.empty());
  EXPECT_TRUE(virt->role == "host" || virt->role == "guest" || virt->role == "unknown") << virt->role;

  if (host->OS == "linux") {
    UnameResult u = info->Uname(bg);
    EXPECT_TRUE(u.err.ok()) << u.err.text();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(u.text.rfind("Linux", 0), 0u) << u.text;
  }

  EXPECT_EQ(info->BuildArch(), BuildArchName());
  EXPECT_FALSE(getTimezone(*info).empty());
}

TEST(PlatformSysInfoTest, SystemID) {
  auto id = SystemID();
  // Minimal systems and containers may have no machine id, so its absence is not a failure.
  if (!id.ok()) GTEST_SKIP() << "no machine id here: " << id.error().text();
  EXPECT_FALSE(id->empty());
  // Id files normally end with a newline, which must not become part of the id.
  EXPECT_EQ(id->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kivet::system
