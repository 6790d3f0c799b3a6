/*
 * Turns the platform's volume list into a flat map with keys such as "free_b./". Results filters
 * the list by type, exclusion and, if configured, device, then queries each volume left and lets
 * addMetrics write its values. A failed query is collected while the others go on. ParseMountInfo
 * stands apart and builds such a list from Linux mount text. The exclusion cache has no lock, so
 * calls of Results on one watcher must not overlap.
 */
#include "client/monitoring/fs/watcher.h"

#include <algorithm>
#include <chrono>

#include "client/system/text.h"
#include "lib/base/format.h"
#include "lib/base/glob.h"

namespace kivet::monitoring {
namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes beyond ASCII can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Applies to the listing and to each usage query separately, so three hung mounts can take 30
// seconds unless the caller's context ends sooner.
constexpr auto kQueryDeadline = std::chrono::seconds(10);

}  // namespace

FileSystemWatcher::FileSystemWatcher(Logger logger, FileSystemWatcherConfig config, std::unique_ptr<VolumeSource> source)
    : config_(std::move(config)), logger_(std::move(logger)), source_(std::move(source)) {
  for (const auto& t : config_.TypeInclude) AllowedTypes.insert(lower(t));
  for (const auto& p : config_.PathExclude) ExcludePath.insert(p);
}

bool FileSystemWatcher::excluded(const std::string& mountpoint) {
  // A plain text prefix, so "D" excludes "D:". This test comes before the cache and leaves no
  // entry in it.
  if (config_.PathExcludeRecurse) {
    for (const auto& prefix : ExcludePath) {
      if (mountpoint.starts_with(prefix)) return true;
    }
  }
  std::string key = lower(mountpoint);
  auto it = ExcludedPathCache.find(key);
  if (it == ExcludedPathCache.end()) {
    bool match = false;
    for (const auto& pattern : config_.PathExclude) {
      auto m = kv::GlobMatch(pattern, mountpoint, kv::GlobStyle::kWindows);
      // A malformed pattern counts as no match and does not stop the patterns after it.
      if (m.ok() && m.value()) {
        match = true;
        break;
      }
    }
    it = ExcludedPathCache.emplace(key, match).first;
  }
  return it->second;
}

void FileSystemWatcher::addMetrics(MeasurementsMap& out, const std::string& mountpoint, const UsageStat& u) const {
  for (const auto& name : config_.Metrics) {
    // The name is compared in lower case but kept as configured in the key: "TOTAL_B" yields
    // "TOTAL_B./". Unknown names add nothing.
    std::string metric = lower(name), key = name + "." + mountpoint;
    if (metric == "free_b") out[key] = FloatJson(double(u.Free));
    else if (metric == "total_b") out[key] = u.Total;
    else if (metric == "free_percent") out[key] = FloatJson(Round2Trunc(100 - u.UsedPercent));
    else if (metric == "used_percent") out[key] = FloatJson(Round2Trunc(u.UsedPercent));
    else if (metric == "inodes_total") out[key] = u.InodesTotal;
    else if (metric == "inodes_free") out[key] = u.InodesFree;
    else if (metric == "inodes_used") out[key] = u.InodesUsed;
    else if (metric == "inodes_used_percent") out[key] = FloatJson(Round2Trunc(u.InodesUsedPercent));
  }
}

std::pair<MeasurementsMap, kv::Error> FileSystemWatcher::Results(const kv::ContextPtr& ctx) {
  MeasurementsMap out;
  PartitionList list;
  {
    auto deadline = kv::Context::WithTimeout(ctx, kQueryDeadline);
    kv::ScopedCancel end(deadline);
    list = source_->Partitions(deadline);
  }
  // With warningsOnly set the error is dropped and the partitions that were listed are used.
  if (list.err && !list.warningsOnly) return {out, kv::Errorf("[FS] Failed to read partitions:%v", list.err)};

  MultiError errs;
  std::set<std::string> devices;
  for (const auto& p : list.partitions) {
    if (!AllowedTypes.contains(lower(source_->FsType(p)))) continue;
    // Checked before the device, so an excluded mount point does not use up its device and a later
    // mount of it can still be reported.
    if (excluded(p.Mountpoint)) {
      logger_.Debugf("[FS] mountpoint excluded: %s", p.Mountpoint);
      continue;
    }
    // A device mounted more than once (bind mounts, subvolumes) counts at its first place.
    if (config_.IdentifyMountpointsByDevice && !devices.insert(p.Device).second) continue;
    auto deadline = kv::Context::WithTimeout(ctx, kQueryDeadline);
    kv::ScopedCancel end(deadline);
    auto usage = source_->Usage(deadline, p.Mountpoint);
    if (!usage) {
      errs.Add(kv::Errorf("[FS] Failed to get usage info for '%s'(%s):%v", p.Mountpoint, p.Device, usage.error()));
      continue;
    }
    addMetrics(out, p.Mountpoint, usage.value());
  }
  return {out, errs.Err()};
}

std::vector<Partition> ParseMountInfo(std::string_view text) {
  auto unescape = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      // A first digit of at most 3 keeps the value within one byte: "\040" is 0*64 + 4*8 + 0 = 32,
      // a blank. Other backslashes are copied as they are.
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
          s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
        out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<Partition> out;
  system::ForEachLine(text, [&](std::string_view line) {
    auto f = system::Fields(line);
    // id parent major:minor root mountpoint options [optional...] - type source super-options
    if (f.size() < 10) return;
    // The optional fields start at index 6 and vary in number, so the "-" has to be searched for.
    // With one of them it sits at 7, the type at 8 and the source at 9.
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) return;
    out.push_back({unescape(f[sep + 2]), unescape(f[4]), std::string(f[sep + 1]), std::string(f[5])});
  });
  return out;
}

}  // namespace kivet::monitoring
