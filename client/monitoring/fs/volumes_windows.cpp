// Windows volumes: one partition per drive letter that carries a volume (removable, fixed,
// remote and CD-ROM drives), its type corrected for network drives by its device target.
#include <windows.h>

#include "client/monitoring/fs/bounded_usage.h"
#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"
#include "pkg/winapi/winapi.h"

namespace kivet::monitoring {
namespace {

// Usage goes through BoundedUsage, so a remote drive that does not answer costs the caller no more
// than its deadline.
class WindowsVolumes : public VolumeSource {
 public:
  WindowsVolumes()
      : bounded_([](const std::string& mountpoint) -> kv::Result<UsageStat> {
          ULARGE_INTEGER avail{}, total{}, free{};
          // The backslash makes "C:" the root "C:\"; without it the name means the current
          // directory of that drive.
          if (!GetDiskFreeSpaceExW(kv::WideFromUTF8(mountpoint + "\\").c_str(), &avail, &total, &free)) {
            return kv::Error(kv::LastWinErrorText());
          }
          // The inode fields keep their zeros, so inode metrics read 0 for these volumes.
          UsageStat u;
          u.Total = total.QuadPart;
          u.Free = free.QuadPart;
          u.Used = u.Total - u.Free;
          // A volume of size zero counts as 0 percent used instead of dividing by zero.
          u.UsedPercent = u.Total > 0 ? double(u.Used) / double(u.Total) * 100 : 0;
          return u;
        }) {}

  PartitionList Partitions(const kv::ContextPtr&) override {
    PartitionList out;
    DWORD drives = GetLogicalDrives();
    // Zero is how GetLogicalDrives reports failure; the error then ends the whole measurement, as
    // warningsOnly stays false.
    if (drives == 0) {
      out.err = kv::Error(kv::LastWinErrorText());
      return out;
    }
    for (int i = 0; i < 26; ++i) {
      // Bit i stands for the letter 'A' + i, so bit 2 is "C:".
      if (!(drives & (1u << i))) continue;
      std::string name = std::string(1, char('A' + i)) + ":";
      std::wstring root = kv::WideFromUTF8(name + "\\");
      UINT type = GetDriveTypeW(root.c_str());
      if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE && type != DRIVE_CDROM) continue;
      wchar_t fs[MAX_PATH + 1] = {};
      // A drive without medium has no volume: simply absent.
      if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1)) continue;
      // Device and mount point are both the bare "C:", without the backslash, so metric keys look
      // like "free_b.C:".
      out.partitions.push_back({name, name, kv::UTF8FromWide(fs), ""});
    }
    return out;
  }

  kv::Result<UsageStat> Usage(const kv::ContextPtr& ctx, const std::string& mountpoint) override {
    return bounded_.Usage(ctx, mountpoint);
  }

  // The type the volume reports is only the starting point: the device target can change it, and
  // it stands as it is when the target cannot be read.
  std::string FsType(const Partition& p) override {
    auto raw = winapi::QueryDosDevice(p.Mountpoint);
    if (!raw) return p.Fstype;
    return winapi::DosDeviceFsType(raw.value(), p.Fstype);
  }

 private:
  BoundedUsage bounded_;
};

}  // namespace

std::unique_ptr<VolumeSource> NewPlatformVolumeSource() { return std::make_unique<WindowsVolumes>(); }

}  // namespace kivet::monitoring
