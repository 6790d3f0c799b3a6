// Host-fact texts of the connection request, computed from what SysInfo reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/system/sysinfo.h"
#include "lib/base/error.h"
#include "lib/sync/context.h"

namespace kivet::system {

// "windows": platform, platform version and platform family joined by blanks; any other
// operating system: the uname text (with its error); no facts: "unknown".
kv::Result<std::string> getOS(const kv::ContextPtr& ctx, SysInfo& info,
                              const std::optional<HostInfoStat>& facts);

// The platform in title case and the platform version ("Microsoft Windows 11 Pro 10.0...");
// "unknown" without facts.
std::string getOSFullName(const std::optional<HostInfoStat>& facts);

// The zone of the host's current time: "CET (UTC+01:00)".
std::string getTimezone(SysInfo& info);
// The same from a zone abbreviation and its offset east of UTC.
std::string FormatTimezone(const std::string& zone, int offsetSeconds);

struct LocalIPs {
  // Both absent only when the address listing failed.
  std::optional<std::vector<std::string>> ipv4;
  std::optional<std::vector<std::string>> ipv6;
  kv::Error err;
};
// The host's non-loopback addresses; IPv4-mapped IPv6 addresses count as IPv4.
LocalIPs localIPAddresses(SysInfo& info);
// The same over an address list already taken.
LocalIPs SplitLocalIPs(const std::vector<InterfaceAddr>& addrs);

// Dotted text for IPv4 (and IPv4-mapped IPv6), RFC 5952 text for other IPv6; empty for a
// length other than 4 or 16.
std::string FormatIP(const std::vector<uint8_t>& ip);

// Lower case, then every word's first letter upper case; words end at anything that is not
// a letter, digit or underscore.
std::string TitleCase(const std::string& s);

}  // namespace kivet::system
