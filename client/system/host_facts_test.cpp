/*
 * Checks the host-fact texts against fixed inputs: address formatting and splitting, zone layout,
 * and operating system names. Pure helpers are driven by tables of cases; functions that need a
 * SysInfo get one built over FakeHostStats and FakeCommandRunner. The fakes are filled in before
 * the call under test, and the runner is shared so that a test can still change it or inspect its
 * calls after the SysInfo has been made.
 */
#include "client/system/host_facts.h"

#include <gtest/gtest.h>

#include "client/system/fakes.h"

namespace kivet::system {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes each 16-bit group high byte first, the network order FormatIP reads: 0xfe80 becomes fe,
// 80. Eight groups give the 16 bytes of an IPv6 address.
Bytes v6(std::initializer_list<uint16_t> groups) {
  Bytes b;
  for (uint16_t g : groups) {
    b.push_back(static_cast<uint8_t>(g >> 8));
    b.push_back(static_cast<uint8_t>(g));
  }
  return b;
}

TEST(FormatIPTest, Texts) {
  struct Case {
    const char* name;
    Bytes ip;
    const char* want;
  };
  // The RFC 5952 cases pin down which zero groups "::" replaces: the longest run, the first of
  // equal runs, and never a lone zero group. In 2001:0:0:1:0:0:0:1 the runs have lengths 2 and 3,
  // so the second is shortened and the first stays as 0:0. Only the ffff-mapped form turns into
  // dotted text.
  const Case cases[] = {
      {"ipv4", {192, 0, 2, 7}, "192.0.2.7"},
      {"mapped", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207}), "192.0.2.7"},
      {"link local", v6({0xfe80, 0, 0, 0, 0x1c2a, 0x3bff, 0xfe4c, 0x5d6e}), "fe80::1c2a:3bff:fe4c:5d6e"},
      {"loopback", v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {"unspecified", v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {"trailing zeros", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::"},
      {"single zero group is not shortened", v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {"longest run wins", v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {"first run on a tie", v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {"ipv4-compatible stays hex", v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0207}), "::c000:207"},
      {"bad length", {1, 2, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatIP(c.ip), c.want);
  }
}

TEST(LocalIPsTest, SplitsAndSkips) {
  std::vector<InterfaceAddr> addrs = {
      {{127, 0, 0, 1}, 8},
      {{10, 1, 2, 3}, 24},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128},
      {v6({0xfe80, 0, 0, 0, 0, 0, 0, 0x42}), 64},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0207}), -1},  // a bare IP, mapped
      {v6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}), -1},  // mapped loopback
      {{}, -1},                                           // neither IP nor network
      {{192, 168, 0, 9}, -1},
  };
  LocalIPs r = SplitLocalIPs(addrs);
  ASSERT_TRUE(r.ipv4 && r.ipv6);
  // Results keep the input order, and the mapped address lands between the two plain IPv4 ones.
  EXPECT_EQ(*r.ipv4, (std::vector<std::string>{"10.1.2.3", "192.0.2.7", "192.168.0.9"}));
  EXPECT_EQ(*r.ipv6, (std::vector<std::string>{"fe80::42"}));
  EXPECT_TRUE(r.err.ok());

  // Filtering out every address must give present but empty lists; absent lists are reserved for a
  // failed listing.
  LocalIPs onlyLoopback = SplitLocalIPs({{{127, 0, 0, 1}, 8}, {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128}});
  ASSERT_TRUE(onlyLoopback.ipv4 && onlyLoopback.ipv6);
  EXPECT_TRUE(onlyLoopback.ipv4->empty());
  EXPECT_TRUE(onlyLoopback.ipv6->empty());
}

// The listing error has to come through unchanged, with both lists absent.
TEST(LocalIPsTest, ListingFailureGivesNoLists) {
  auto stats = std::make_unique<FakeHostStats>();
  stats->interfaceAddrs = kv::Error("getifaddrs: denied");
  auto info = NewSysInfo(std::move(stats), std::make_shared<FakeCommandRunner>());
  LocalIPs r = localIPAddresses(*info);
  EXPECT_FALSE(r.ipv4);
  EXPECT_FALSE(r.ipv6);
  EXPECT_EQ(r.err.text(), "getifaddrs: denied");
}

TEST(TimezoneTest, Layout) {
  struct Case {
    const char* zone;
    int offset;
    const char* want;
  };
  // Offsets are seconds east of UTC. NST is -12600 seconds, or 210 minutes west, giving -03:30.
  // The -1800 case checks that the minus sign survives although the hour part is zero.
  const Case cases[] = {
      {"CET", 3600, "CET (UTC+01:00)"},
      {"UTC", 0, "UTC (UTC+00:00)"},
      {"EST", -5 * 3600, "EST (UTC-05:00)"},
      {"NST", -(3 * 3600 + 1800), "NST (UTC-03:30)"},
      {"IST", 5 * 3600 + 1800, "IST (UTC+05:30)"},
      {"+0545", 5 * 3600 + 45 * 60, "+0545 (UTC+05:45)"},
      {"-00", -1800, "-00 (UTC-00:30)"},
      {"LMT", 3600 + 59, "LMT (UTC+01:00)"},  // seconds are not shown
      {"", 14 * 3600, " (UTC+14:00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTimezone(c.zone, c.offset), c.want);
  }
  // The same layout through getTimezone, which takes zone and offset from the host's current time:
  // 7200 seconds give +02:00.
  auto stats = std::make_unique<FakeHostStats>();
  stats->now.Zone = "CEST";
  stats->now.Civil.offsetSeconds = 7200;
  auto info = NewSysInfo(std::move(stats), std::make_shared<FakeCommandRunner>());
  EXPECT_EQ(getTimezone(*info), "CEST (UTC+02:00)");
}

TEST(OSNameTest, FullName) {
  struct Case {
    const char* platform;
    const char* version;
    const char* want;
  };
  // Lower-casing comes first, so "MICROSOFT" ends as "Microsoft". A hyphen starts a new word
  // ("Leap"), while an underscore or digit does not ("X_y", "Z9a"). The blank before the version
  // is written even when the version or both parts are empty.
  const Case cases[] = {
      {"Microsoft Windows 11 Pro", "10.0.22631.3007 Build 22631.3007",
       "Microsoft Windows 11 Pro 10.0.22631.3007 Build 22631.3007"},
      {"MICROSOFT WINDOWS SERVER 2019", "10.0.17763.1 Build 17763.1", "Microsoft Windows Server 2019 10.0.17763.1 Build 17763.1"},
      {"debian", "12", "Debian 12"},
      {"opensuse-leap", "15.5", "Opensuse-Leap 15.5"},
      {"x_y z9a", "", "X_y Z9a "},
      {"", "", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    HostInfoStat h;
    h.Platform = c.platform;
    h.PlatformVersion = c.version;
    EXPECT_EQ(getOSFullName(h), c.want);
  }
  EXPECT_EQ(getOSFullName(std::nullopt), "unknown");
}

TEST(OSNameTest, GetOS) {
  auto stats = std::make_unique<FakeHostStats>();
  auto runner = std::make_shared<FakeCommandRunner>();
  auto info = NewSysInfo(std::move(stats), runner);
  const auto bg = kv::Context::Background();

  // Missing facts are not an error: the result is ok and holds "unknown", even though this runner
  // has no uname program to offer.
  auto none = getOS(bg, *info, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "unknown");

  HostInfoStat win;
  win.OS = "windows";
  win.Platform = "Microsoft Windows 11 Pro";
  win.PlatformVersion = "10.0.22631.3007 Build 22631.3007";
  win.PlatformFamily = "Standalone Workstation";
  auto w = getOS(bg, *info, win);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, "Microsoft Windows 11 Pro 10.0.22631.3007 Build 22631.3007 Standalone Workstation");
  // The windows text is built from the facts alone, so no command may have been run.
  EXPECT_TRUE(runner->calls.empty());

  HostInfoStat lin;
  lin.OS = "linux";
  // No program is registered with the runner yet, so the lookup of uname fails and getOS must pass
  // that error on.
  auto noUname = getOS(bg, *info, lin);
  ASSERT_FALSE(noUname.ok());
  EXPECT_EQ(noUname.error().text(), "exec: \"uname\": executable file not found in $PATH");
  // Changing the runner now still affects info, because both hold the same object.
  runner->programs = {{"uname", "/bin/uname"}};
  runner->output.out = "Linux h 6.1.0 x86_64 GNU/Linux\n";
  auto l = getOS(bg, *info, lin);
  ASSERT_TRUE(l.ok());
  // The newline that ends the command's output is gone from the result.
  EXPECT_EQ(*l, "Linux h 6.1.0 x86_64 GNU/Linux");
}

}  // namespace
}  // namespace kivet::system
