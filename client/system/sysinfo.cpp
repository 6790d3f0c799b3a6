/*
 * Turns the platform's raw statistics into the facts the agent asks for. Many calls pass straight
 * to the HostStats object, while the CPU figures are differences between two samples of growing
 * counters. For these the provider keeps the last sample of each figure under its own lock, so
 * asking for one does not shorten the interval of the other. The percentage formulas are free
 * functions without state, which lets them be tested on their own.
 */
#include "client/system/sysinfo.h"

#include <algorithm>

#include "client/system/text.h"
#include "lib/base/format.h"

namespace kivet::system {
namespace {

double total(const CPUTimesStat& t) {
  return t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Guest +
         t.GuestNice;
}

// Waiting for IO counts as not busy: user 10, system 10, idle 70 and iowait 10 give a total of 100
// and a busy time of 20.
double busy(const CPUTimesStat& t) { return total(t) - t.Idle - t.Iowait; }

double clampPercent(double v) { return std::clamp(v, 0.0, 100.0); }

using PercentFn = double (*)(const CPUTimesStat&, const CPUTimesStat&);

// One percentage per record pair; the single all-CPU record gives the answer.
kv::Result<double> percentSince(const std::optional<std::vector<CPUTimesStat>>& previous,
                                const std::vector<CPUTimesStat>& current, PercentFn fn) {
  // Without an earlier sample there is no interval to measure, so this is an error and not a load
  // of 0.
  if (!previous) return kv::Error("error getting times for cpu percent. lastTimes was nil");
  // Records are paired by index below, so both samples need the same length.
  if (previous->size() != current.size()) {
    return kv::Errorf("received two CPU counts: %d != %d", previous->size(), current.size());
  }
  std::vector<double> out;
  for (size_t i = 0; i < current.size(); ++i) out.push_back(fn((*previous)[i], current[i]));
  // Several records, or none, have no single answer and give 0.
  return out.size() == 1 ? out[0] : 0.0;
}

class realSystemInfo : public SysInfo {
 public:
  realSystemInfo(std::unique_ptr<HostStats> stats, std::shared_ptr<CommandRunner> runner)
      : stats_(std::move(stats)), runner_(std::move(runner)) {
    // If this sample fails, construction still succeeds: busyRef_ stays empty, the first
    // CPUPercent reports the missing reference and stores its own sample for the next call.
    auto start = stats_->CPUTimes(kv::Context::Background(), false);
    if (start) busyRef_ = std::move(*start);
  }

  CPUInfoResult CPUInfo(const kv::ContextPtr& ctx) override {
    CPUInfoResult r;
    // Neither query stops the other, so a failure of one still leaves the other's data in the
    // result; two failures are joined as "a, b".
    std::vector<std::string> failures;
    auto entries = stats_->CPUEntries(ctx);
    if (entries) {
      r.info.CPUs = std::move(*entries);
    } else {
      failures.push_back(entries.error().text());
    }
    auto count = stats_->LogicalCount(ctx);
    if (count) {
      r.info.NumCores = *count;
    } else {
      failures.push_back(count.error().text());
    }
    if (!failures.empty()) {
      std::string text = failures[0];
      for (size_t i = 1; i < failures.size(); ++i) text += ", " + failures[i];
      r.err = kv::Error(text);
    }
    return r;
  }

  kv::Result<double> CPUPercent(const kv::ContextPtr& ctx) override {
    auto now = stats_->CPUTimes(ctx, false);
    // Returning before the reference is touched lets the next call measure from the last good
    // sample.
    if (!now) return now.error();
    std::lock_guard lk(busyMu_);
    auto previous = std::move(busyRef_);
    // The reference moves before the comparison, so even a sample with a different record count
    // becomes the base of the next call.
    busyRef_ = *now;
    return percentSince(previous, *now, BusyPercent);
  }

  // The read runs under the background context, so cancelling the caller's context does not stop
  // it. The construction sample is not used here, hence the error on the first call.
  kv::Result<double> CPUPercentIOWait(const kv::ContextPtr&) override {
    auto now = stats_->CPUTimes(kv::Context::Background(), false);
    if (!now) return now.error();
    std::lock_guard lk(lastCall_.mu);
    auto previous = std::move(lastCall_.lastCPUTimes);
    lastCall_.lastCPUTimes = *now;
    return percentSince(previous, *now, IOWaitPercent);
  }

  std::string BuildArch() override { return BuildArchName(); }

  kv::Result<HostInfoStat> HostInfo(const kv::ContextPtr& ctx) override { return stats_->HostInfo(ctx); }
  kv::Result<std::string> Hostname() override { return stats_->Hostname(); }
  kv::Result<std::vector<InterfaceAddr>> InterfaceAddrs() override { return stats_->InterfaceAddrs(); }
  kv::Result<VirtualMemoryStat> MemoryStats(const kv::ContextPtr& ctx) override { return stats_->Memory(ctx); }
  LocalTime SystemTime() override { return stats_->Now(); }

  UnameResult Uname(const kv::ContextPtr& ctx) override {
    auto path = runner_->LookPath("uname");
    if (!path) return {"", path.error()};
    // The last argument merges stderr into the output. The text is returned even if the run
    // failed, next to its error.
    RunOutput run = runner_->Run(ctx, *path, {"-a"}, true);
    return {std::string(TrimSpace(run.out)), run.error};
  }

  kv::Result<VirtInfo> VirtualizationInfo(const kv::ContextPtr& ctx) override {
    auto v = stats_->Virtualization(ctx, *runner_);
    if (!v) return v.error();
    return VirtInfo{AsciiUpper(v->system), AsciiLower(v->role)};
  }

 private:
  const std::unique_ptr<HostStats> stats_;
  const std::shared_ptr<CommandRunner> runner_;
  LastCallCPU lastCall_;
  // The reference of CPUPercent, first the times taken at construction.
  std::mutex busyMu_;
  std::optional<std::vector<CPUTimesStat>> busyRef_;  // guarded by busyMu_
};

}  // namespace

// From user 10, system 10, idle 70, iowait 10 to 30, 10, 120, 20 the busy time goes from 20 to 40
// and the total from 100 to 180, so the result is 20 / 80 = 25 percent.
double BusyPercent(const CPUTimesStat& t1, const CPUTimesStat& t2) {
  double b1 = busy(t1), b2 = busy(t2);
  // Covers an idle interval and counters that went backwards, which would otherwise give a
  // negative load.
  if (b2 <= b1) return 0;
  double a1 = total(t1), a2 = total(t2);
  // Busy time grew but the total did not, so the division below would be by zero or a negative
  // number.
  if (a2 <= a1) return 100;
  return clampPercent((b2 - b1) / (a2 - a1) * 100);
}

// Idle and the guest counters stay out of the base, so this is the share of non-idle time spent
// waiting. For the samples 10, 10, 70, 10 and 30, 10, 120, 20 iowait grows by 10 and the base by
// 30, which gives 33.3 percent.
double IOWaitPercent(const CPUTimesStat& t1, const CPUTimesStat& t2) {
  if (t2.Iowait <= t1.Iowait) return 0;
  auto sum = [](const CPUTimesStat& t) {
    return t.User + t.System + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
  };
  double spent = sum(t2) - sum(t1);
  // Only counters that went backwards get here; iowait was all that grew.
  if (spent <= 0) return 100;
  // The clamp matters when another counter falls: iowait up by 5 and user down by 3 leave a base
  // of 2, or 250 percent.
  return clampPercent((t2.Iowait - t1.Iowait) / spent * 100);
}

// Fixed when the binary is built, so a 32-bit build names its own architecture even on a 64-bit
// machine.
std::string BuildArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

std::unique_ptr<SysInfo> NewSysInfo(std::unique_ptr<HostStats> stats, std::shared_ptr<CommandRunner> runner) {
  return std::make_unique<realSystemInfo>(std::move(stats), std::move(runner));
}

std::unique_ptr<SysInfo> NewSysInfo() { return NewSysInfo(NewPlatformHostStats(), NewCommandRunner()); }

}  // namespace kivet::system
