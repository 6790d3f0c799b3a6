/*
 * Derives host facts from values already read from Windows: platform name and version,
 * virtualization role, processor families, time zone abbreviations, and also a quoted command
 * line. VirtualizationFromPowershell is the one function that runs a program, through the runner
 * it is given, and it hands the listing to VirtInfoFromServicesList. The others work on their
 * arguments alone.
 */
#include "client/system/win_facts.h"

#include <algorithm>
#include <charconv>

#include "client/system/text.h"
#include "lib/base/format.h"

namespace kivet::system {
namespace {

// A line of text holds `first` and, somewhere after it, `second` (the pattern "first.*second"
// where "." stops at line breaks).
bool lineMatches(std::string_view text, std::string_view first, std::string_view second) {
  bool found = false;
  ForEachLine(text, [&](std::string_view line) {
    size_t at = line.find(first);
    // The search for second starts past the end of first, so "vmicheartbeat Running" is no match.
    // Once found is true, later lines are not searched.
    found = found || (at != std::string_view::npos && line.find(second, at + first.size()) != std::string_view::npos);
  });
  return found;
}

}  // namespace

std::string WindowsPlatform(const WindowsVersionKey& key) {
  std::string platform = key.productName;
  const std::string_view ten = "Windows 10";
  size_t at = platform.find(ten);
  if (at != std::string::npos) {
    int64_t build = 0;
    const auto& b = key.currentBuildNumber;
    // from_chars stops at the first character that is no digit, so p has to reach the end of the
    // text: "22000a" yields 22000 but leaves the "a", and the name stays "Windows 10".
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), build);
    // Windows 11 kept the product name of Windows 10; its builds start at 22000.
    if (ec == std::errc() && p == b.data() + b.size() && build > 21999) {
      platform.replace(at, ten.size(), "Windows 11");
    }
  }
  // The prefix has to follow the rename, because `at` is an index into the text without it. rfind
  // from position 0 tests only the start of the name.
  if (platform.rfind("Microsoft", 0) != 0) platform = "Microsoft " + platform;
  if (key.csdVersion) platform += " " + *key.csdVersion;
  return platform;
}

std::string WindowsPlatformFamily(int productType) {
  switch (productType) {
    case 1: return "Standalone Workstation";
    case 2: return "Server (Domain Controller)";
    case 3: return "Server";
    default: return "";
  }
}

std::string WindowsPlatformVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t ubr) {
  return kv::Sprintf("%d.%d.%d.%d Build %d.%d", major, minor, build, ubr, build, ubr);
}

VirtInfo VirtInfoFromServicesList(std::string_view listing) {
  // The Hyper-V compute service runs only on a host, whatever else is listed.
  if (listing.find("vmcompute") != std::string_view::npos) return {"HyperV", "host"};
  struct Row {
    std::string_view service;
    const char* system;
  };
  static constexpr Row kGuestServices[] = {
      {"vmicheartbeat", "HyperV"}, {"VMTools", "VMware"}, {"QEMU-GA", "KVM"}};
  // The order of the rows decides when several guest services are running, not their order in the
  // listing.
  for (const auto& r : kGuestServices) {
    if (lineMatches(listing, "Running", r.service)) return {r.system, "guest"};
  }
  return {"unknown", "unknown"};
}

kv::Result<VirtInfo> VirtualizationFromPowershell(CommandRunner& runner, kv::Duration limit) {
  auto path = runner.LookPath("powershell.exe");
  if (!path) return path.error();
  // Not bound to the registration's short token: a cold PowerShell start takes seconds.
  auto ctx = kv::Context::WithTimeout(kv::Context::Background(), limit);
  RunOutput run = runner.Run(ctx, *path, {"-NoProfile", "-NonInteractive", "Get-Service"}, false);
  ctx->cancel();
  // A failed run reports its error text and drops whatever listing had already arrived.
  if (run.error) return kv::Errorf("error on %s %s: %s", *path, "Get-Service", run.err);
  return VirtInfoFromServicesList(run.out);
}

std::vector<int> SMBIOSProcessorFamilies(const std::vector<uint8_t>& raw) {
  std::vector<int> out;
  constexpr size_t kHeader = 8;  // calling method, major, minor, revision, 32-bit length
  if (raw.size() < kHeader) return out;
  // The length is little-endian: 2C 00 00 00 gives 44. The top byte is widened before the shift,
  // since as an int it could reach the sign bit.
  size_t tableLen = raw[4] | raw[5] << 8 | raw[6] << 16 | static_cast<size_t>(raw[7]) << 24;
  // The smaller of the stated and the received length bounds the walk, so a table that claims too
  // much is not read past the buffer.
  size_t end = kHeader + std::min(tableLen, raw.size() - kHeader);
  size_t pos = kHeader;
  while (pos + 4 <= end) {
    uint8_t type = raw[pos];
    uint8_t len = raw[pos + 1];
    // A length below the 4-byte structure header, or one that reaches past end, stops the walk;
    // families collected so far are kept.
    if (len < 4 || pos + len > end) break;
    if (type == 4 && len > 0x06) {
      int family = raw[pos + 0x06];
      // The 16-bit field occupies offsets 0x28 and 0x29, so it exists only from a length of 0x2A.
      // Bytes 18 01 give 0x0118, which is 280; a shorter structure reports 0xFE itself.
      if (family == 0xFE && len >= 0x2A) family = raw[pos + 0x28] | raw[pos + 0x29] << 8;
      out.push_back(family);
    }
    if (type == 127) break;  // end of table
    // The formatted part is followed by its strings, ended by two NUL bytes.
    size_t p = pos + len;
    while (p + 1 < end && !(raw[p] == 0 && raw[p + 1] == 0)) ++p;
    // Steps over the two NUL bytes. Without strings they directly follow the formatted part and p
    // has not moved; if no pair was found, pos lands past end and the loop finishes.
    pos = p + 2;
  }
  return out;
}

std::string WindowsZoneAbbrev(const std::string& keyName, bool daylight) {
  struct Zone {
    std::string_view key, standard, summer;
  };
  // The zones most hosts use; the rest fall back to the capitals of their names.
  static constexpr Zone kZones[] = {
      {"UTC", "UTC", "UTC"},
      {"GMT Standard Time", "GMT", "BST"},
      {"Greenwich Standard Time", "GMT", "GMT"},
      {"W. Europe Standard Time", "CET", "CEST"},
      {"Central Europe Standard Time", "CET", "CEST"},
      {"Romance Standard Time", "CET", "CEST"},
      {"Central European Standard Time", "CET", "CEST"},
      {"E. Europe Standard Time", "EET", "EEST"},
      {"FLE Standard Time", "EET", "EEST"},
      {"GTB Standard Time", "EET", "EEST"},
      {"Russian Standard Time", "MSK", "MSK"},
      {"Eastern Standard Time", "EST", "EDT"},
      {"Central Standard Time", "CST", "CDT"},
      {"Mountain Standard Time", "MST", "MDT"},
      {"US Mountain Standard Time", "MST", "MST"},
      {"Pacific Standard Time", "PST", "PDT"},
      {"Alaskan Standard Time", "AKST", "AKDT"},
      {"Hawaiian Standard Time", "HST", "HST"},
      {"Atlantic Standard Time", "AST", "ADT"},
      {"India Standard Time", "IST", "IST"},
      {"China Standard Time", "CST", "CST"},
      {"Tokyo Standard Time", "JST", "JST"},
      {"Korea Standard Time", "KST", "KST"},
      {"AUS Eastern Standard Time", "AEST", "AEDT"},
      {"E. Australia Standard Time", "AEST", "AEST"},
      {"Cen. Australia Standard Time", "ACST", "ACDT"},
      {"W. Australia Standard Time", "AWST", "AWST"},
      {"New Zealand Standard Time", "NZST", "NZDT"},
      {"South Africa Standard Time", "SAST", "SAST"},
      {"Israel Standard Time", "IST", "IDT"},
  };
  for (const auto& z : kZones) {
    if (z.key == keyName) return std::string(daylight ? z.summer : z.standard);
  }
  std::string caps;
  // daylight plays no part here: "Arabian Standard Time" gives "AST" in both seasons.
  for (char c : keyName) {
    if (c >= 'A' && c <= 'Z') caps += c;
  }
  return caps;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    // An empty argument also needs quotes, or it would vanish when the line is split.
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    // Backslashes are literal unless they precede a quote: then each one is doubled.
    line += '"';
    size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Before a quote, n backslashes become 2n + 1: the pairs restore the n and the odd one
      // escapes the quote, so two turn into five.
      if (c == '"') line.append(slashes * 2 + 1, '\\');
      else line.append(slashes, '\\');
      slashes = 0;
      line += c;
    }
    // Trailing backslashes come before the closing quote and are doubled, or that quote would be
    // read as part of the argument.
    line.append(slashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace kivet::system
