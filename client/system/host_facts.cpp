/*
 * Turns raw host facts into the text and lists that are reported: operating system names, the time
 * zone, and local addresses split by family. The formatting helpers work on their arguments alone,
 * while getOS, getTimezone and localIPAddresses first fetch what they need through SysInfo.
 * Addresses are reduced to 4-byte form where possible, so an IPv4-mapped address is classified and
 * printed as IPv4.
 */
#include "client/system/host_facts.h"

#include <cstdlib>

#include "lib/base/format.h"

namespace kivet::system {
namespace {

// Matches ten zero bytes followed by two 0xff bytes, as in ::ffff:192.0.2.1.
bool mappedV4(const std::vector<uint8_t>& ip) {
  if (ip.size() != 16) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

// The 4-byte form of an IPv4 or IPv4-mapped address; empty otherwise.
std::vector<uint8_t> to4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (mappedV4(ip)) return {ip.begin() + 12, ip.end()};
  return {};
}

bool isLoopback(const std::vector<uint8_t>& ip) {
  auto v4 = to4(ip);
  if (!v4.empty()) return v4[0] == 127;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

// Bytes from 0x80 up count as word characters, so a multi-byte UTF-8 letter does not make
// TitleCase capitalize the letter after it.
bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

}  // namespace

std::string FormatIP(const std::vector<uint8_t>& ip) {
  auto v4 = to4(ip);
  if (!v4.empty()) return kv::Sprintf("%d.%d.%d.%d", v4[0], v4[1], v4[2], v4[3]);
  if (ip.size() != 16) return "";
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // RFC 5952 §4.2: the longest run of two or more zero groups becomes "::", the first on a tie.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Starting bestLen at 1 leaves a lone zero group as "0", and the strict comparison keeps the
    // first of equal runs.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment skips the last group of the run. For 2001:db8::1 the run starts
      // at 2 with length 5, so i becomes 6 and then 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += kv::Sprintf("%x", groups[i]);
  }
  return out;
}

std::string TitleCase(const std::string& s) {
  std::string out = s;
  bool startOfWord = true;
  for (auto& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (startOfWord && c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    ch = static_cast<char>(c);
    startOfWord = !isAlnum(c);
  }
  return out;
}

kv::Result<std::string> getOS(const kv::ContextPtr& ctx, SysInfo& info,
                              const std::optional<HostInfoStat>& facts) {
  if (!facts) return std::string("unknown");
  if (facts->OS == "windows") {
    return facts->Platform + " " + facts->PlatformVersion + " " + facts->PlatformFamily;
  }
  UnameResult u = info.Uname(ctx);
  if (u.err) return u.err;
  return u.text;
}

std::string getOSFullName(const std::optional<HostInfoStat>& facts) {
  if (!facts) return "unknown";
  return kv::Sprintf("%s %s", TitleCase(facts->Platform), facts->PlatformVersion);
}

std::string FormatTimezone(const std::string& zone, int offsetSeconds) {
  char sign = offsetSeconds < 0 ? '-' : '+';
  // Taking the absolute value first keeps both parts positive: -12600 gives 210 minutes and
  // "-03:30".
  int minutes = std::abs(offsetSeconds) / 60;
  return kv::Sprintf("%s (UTC%c%02d:%02d)", zone, sign, minutes / 60, minutes % 60);
}

std::string getTimezone(SysInfo& info) {
  LocalTime now = info.SystemTime();
  return FormatTimezone(now.Zone, now.Civil.offsetSeconds);
}

LocalIPs SplitLocalIPs(const std::vector<InterfaceAddr>& addrs) {
  LocalIPs r;
  // Both lists are set even if they stay empty; after a failed query they stay unset and err is
  // filled.
  r.ipv4.emplace();
  r.ipv6.emplace();
  for (const auto& a : addrs) {
    if (a.IP.size() != 4 && a.IP.size() != 16) continue;
    if (isLoopback(a.IP)) continue;
    (to4(a.IP).empty() ? *r.ipv6 : *r.ipv4).push_back(FormatIP(a.IP));
  }
  return r;
}

LocalIPs localIPAddresses(SysInfo& info) {
  auto addrs = info.InterfaceAddrs();
  if (!addrs) {
    LocalIPs r;
    r.err = addrs.error();
    return r;
  }
  return SplitLocalIPs(*addrs);
}

}  // namespace kivet::system
