/*
 * Runs the watcher over a fake volume source to check filtering, the exclusion cache, metric
 * values and error handling, and feeds sample text to the mount parser. build hands the fake to a
 * watcher and keeps a pointer to it, through which a test sets the answers before calling Results
 * and reads afterwards which mount points were asked.
 */
#include "client/monitoring/fs/watcher.h"

#include <gtest/gtest.h>

namespace kivet::monitoring {
namespace {

struct FakeVolumes : VolumeSource {
  PartitionList list;
  std::map<std::string, kv::Result<UsageStat>> usage;
  std::vector<std::string> asked;
  PartitionList Partitions(const kv::ContextPtr& ctx) override {
    // The background context of the tests has no deadline, so one seen here was set by the
    // watcher.
    EXPECT_TRUE(ctx->hasDeadline());
    return list;
  }
  kv::Result<UsageStat> Usage(const kv::ContextPtr& ctx, const std::string& mp) override {
    EXPECT_TRUE(ctx->hasDeadline());
    asked.push_back(mp);
    auto it = usage.find(mp);
    // Mount points without an entry get this answer: 250 of 1000 bytes free, 75 percent used, and
    // 4 of 10 inodes used.
    return it != usage.end() ? it->second : kv::Result<UsageStat>(UsageStat{1000, 250, 750, 75, 10, 4, 6, 40});
  }
};

struct Built {
  // Owned by the watcher, so it is valid only as long as that lives.
  FakeVolumes* volumes;
  std::unique_ptr<FileSystemWatcher> watcher;
};

Built build(std::vector<Partition> parts, FileSystemWatcherConfig cfg) {
  auto v = std::make_unique<FakeVolumes>();
  v->list.partitions = std::move(parts);
  // Taken before the move below; moving the unique_ptr leaves the object where it is.
  auto* raw = v.get();
  // Fills in what a test left empty, so that each names only the settings it is about.
  if (cfg.TypeInclude.empty()) cfg.TypeInclude = {"ntfs", "ext4"};
  if (cfg.Metrics.empty()) cfg.Metrics = {"free_b", "total_b"};
  return {raw, std::make_unique<FileSystemWatcher>(Logger(), cfg, std::move(v))};
}

// The map is sorted, so the joined text is the same in every run; each key is followed by a blank.
std::string keys(const MeasurementsMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + " ";
  return out;
}

TEST(FileSystemWatcher, FiltersByTypeAndExclusions) {
  // E: is there to be dropped by the default types, which lack fat32.
  const std::vector<Partition> drives = {
      {"C:", "C:", "NTFS", ""}, {"D:", "D:", "NTFS", ""}, {"E:", "E:", "FAT32", ""}};
  struct Case {
    const char* name;
    std::vector<std::string> include, exclude;
    bool recurse;
    std::string want;
  };
  const Case cases[] = {
      {"default types", {}, {}, false, "free_b.C: free_b.D: total_b.C: total_b.D: "},
      {"type in any case", {"fat32"}, {}, false, "free_b.E: total_b.E: "},
      {"pattern D:", {}, {"D:"}, false, "free_b.C: total_b.C: "},
      {"patterns are case-sensitive", {}, {"d:"}, false, "free_b.C: free_b.D: total_b.C: total_b.D: "},
      {"prefix without recursion", {}, {"D"}, false, "free_b.C: free_b.D: total_b.C: total_b.D: "},
      {"prefix with recursion", {}, {"D"}, true, "free_b.C: total_b.C: "},
      {"wildcard pattern", {}, {"?:"}, false, ""},
      {"malformed pattern matches nothing", {}, {"[C:"}, false, "free_b.C: free_b.D: total_b.C: total_b.D: "},
  };
  for (const auto& c : cases) {
    auto b = build(drives, {c.include, c.exclude, c.recurse, {}, false});
    auto [m, err] = b.watcher->Results(kv::Context::Background());
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(keys(m), c.want) << c.name;
  }
}

TEST(FileSystemWatcher, PatternVerdictIsCachedByLowerCaseMountPoint) {
  auto b = build({{"C:", "C:", "NTFS", ""}}, {});
  // No pattern is configured, so only this planted verdict can exclude C:, and the drive must not
  // be queried either.
  b.watcher->ExcludedPathCache["c:"] = true;
  auto [m, err] = b.watcher->Results(kv::Context::Background());
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(b.volumes->asked.empty());

  auto fresh = build({{"D:", "D:", "NTFS", ""}}, {{}, {"D:"}, false, {}, false});
  (void)fresh.watcher->Results(kv::Context::Background());
  // The pattern matched "D:" as written, yet the verdict is stored under "d:".
  EXPECT_EQ(fresh.watcher->ExcludedPathCache, (std::map<std::string, bool>{{"d:", true}}));
}

TEST(FileSystemWatcher, MetricsAndRounding) {
  auto b = build({{"/dev/sda1", "/", "ext4", ""}},
                 {{}, {}, false,
                  {"free_b", "TOTAL_B", "free_percent", "used_percent", "inodes_total", "inodes_free", "inodes_used",
                   "inodes_used_percent", "bogus"},
                  false});
  // Values that show the rounding: 66.633333 becomes 66.63, 66.666 becomes 66.67, and the free
  // share 100 - 66.633333 = 33.366667 becomes 33.37. The inode numbers are total, used, free.
  b.volumes->usage.insert_or_assign("/", kv::Result<UsageStat>(UsageStat{3000, 1001, 1999, 66.633333, 9, 6, 3, 66.666}));
  auto [m, err] = b.watcher->Results(kv::Context::Background());
  ASSERT_FALSE(err);
  // "TOTAL_B./" comes first because upper-case letters sort before lower-case ones by byte;
  // "bogus" leaves no key.
  EXPECT_EQ(MarshalJSON(ToJson(m)),
            R"({"TOTAL_B./":3000,"free_b./":1001,"free_percent./":33.37,"inodes_free./":3,"inodes_total./":9,)"
            R"("inodes_used./":6,"inodes_used_percent./":66.67,"used_percent./":66.63})");
}

TEST(FileSystemWatcher, FailuresAndDevices) {
  auto b = build({{"/dev/a", "/", "ext4", ""},
                  {"/dev/a", "/srv", "ext4", ""},
                  {"/dev/b", "/b", "ext4", ""},
                  {"/dev/c", "/c", "ext4", ""}},
                 {{}, {}, false, {}, true});
  b.volumes->usage.insert_or_assign("/b", kv::Result<UsageStat>(kv::Error("input/output error")));
  b.volumes->usage.insert_or_assign("/c", kv::Result<UsageStat>(kv::Error("context deadline exceeded")));
  auto [m, err] = b.watcher->Results(kv::Context::Background());
  // The failures of /b and /c do not cost the metrics of the root.
  EXPECT_EQ(keys(m), "free_b./ total_b./ ");
  EXPECT_EQ(err.text(),
            "2 errors occurred:\n\t* [FS] Failed to get usage info for '/b'(/dev/b):input/output error\n"
            "\t* [FS] Failed to get usage info for '/c'(/dev/c):context deadline exceeded\n\n");
  // /srv is on the device already counted at "/", so it is not even queried.
  EXPECT_EQ(b.volumes->asked, (std::vector<std::string>{"/", "/b", "/c"}));

  // The partitions are still in the list, but an error without warningsOnly must discard them.
  b.volumes->list.err = kv::Error("no /proc");
  auto [empty, listErr] = b.watcher->Results(kv::Context::Background());
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(listErr.text(), "[FS] Failed to read partitions:no /proc");

  b.volumes->list.warningsOnly = true;
  b.volumes->usage.clear();
  auto [warned, none] = b.watcher->Results(kv::Context::Background());
  EXPECT_FALSE(none);
  // With the planted failures cleared, "/", "/b" and "/c" all get the default answer: three mount
  // points with two metrics each.
  EXPECT_EQ(warned.size(), 6u);
}

TEST(FileSystemWatcher, ParsesMountInfo) {
  // The first two lines have one and two optional fields, so their separators stand at different
  // places. The other two have fewer than ten fields and are skipped.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "40 22 0:35 / /mnt/with\\040blank rw master:2 unbindable - xfs /dev/mapper/vg-x rw\n"
      "41 22 0:36 / /short rw - tmpfs\n"
      "garbage\n";
  auto parts = ParseMountInfo(text);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Mountpoint, "/");
  EXPECT_EQ(parts[0].Device, "/dev/sda1");
  EXPECT_EQ(parts[0].Fstype, "ext4");
  EXPECT_EQ(parts[0].Opts, "rw,relatime");
  EXPECT_EQ(parts[1].Mountpoint, "/mnt/with blank");
  EXPECT_EQ(parts[1].Fstype, "xfs");
}

}  // namespace
}  // namespace kivet::monitoring
