// Mount-point usage: the volumes of wanted types whose mount points are not excluded, with the
// configured metrics of each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/monitoring/helper/measurements.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet::monitoring {

struct Partition {
  std::string Device, Mountpoint, Fstype, Opts;
};

struct UsageStat {
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0, InodesUsed = 0, InodesFree = 0;
  double InodesUsedPercent = 0;
};

struct PartitionList {
  std::vector<Partition> partitions;
  kv::Error err;
  bool warningsOnly = false;  // err only names volumes that could not be inspected
};

// The platform's volumes. Both calls end by the context's deadline at the latest.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual PartitionList Partitions(const kv::ContextPtr& ctx) = 0;
  virtual kv::Result<UsageStat> Usage(const kv::ContextPtr& ctx, const std::string& mountpoint) = 0;
  // The type to filter by; Windows tells network drives by their device target.
  virtual std::string FsType(const Partition& p) { return p.Fstype; }
};

// This platform's volumes.
std::unique_ptr<VolumeSource> NewPlatformVolumeSource();

struct FileSystemWatcherConfig {
  std::vector<std::string> TypeInclude;
  std::vector<std::string> PathExclude;
  bool PathExcludeRecurse = false;
  std::vector<std::string> Metrics;
  bool IdentifyMountpointsByDevice = false;
};

class FileSystemWatcher {
 public:
  FileSystemWatcher(Logger logger, FileSystemWatcherConfig config, std::unique_ptr<VolumeSource> source);

  // The metrics of every reported mount point; with some usage queries failed, the others and
  // the combined error; with the listing failed, an empty map.
  std::pair<MeasurementsMap, kv::Error> Results(const kv::ContextPtr& ctx);

  std::set<std::string> AllowedTypes;
  std::set<std::string> ExcludePath;
  std::map<std::string, bool> ExcludedPathCache;  // lower-cased mount point: excluded

 private:
  bool excluded(const std::string& mountpoint);
  void addMetrics(MeasurementsMap& out, const std::string& mountpoint, const UsageStat& u) const;

  FileSystemWatcherConfig config_;
  Logger logger_;
  std::unique_ptr<VolumeSource> source_;
};

// The fields of /proc/self/mountinfo lines: mount point (octal escapes undone), options, type
// after the separator and the source as device.
std::vector<Partition> ParseMountInfo(std::string_view text);

}  // namespace kivet::monitoring
