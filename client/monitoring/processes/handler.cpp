/*
 * Turns a snapshot of the host's processes into the JSON list of a measurement. GetProcessesJSON
 * has processes() build and limit the records, encodes them with ProcStatsJSON and shortens the
 * list further if the text is over budget. cache_ carries CPU times from one call to the next, so
 * a CPU share covers the time between two calls and the first call has none. Nothing here locks
 * cache_, so calls on one handler must not overlap.
 */
#include "client/monitoring/processes/handler.h"

#include <algorithm>

#include "client/monitoring/helper/measurements.h"
#include "lib/base/format.h"
#include "share/json.h"

namespace kivet::monitoring {

std::string ProcStatsJSON(const std::vector<ProcStat>& list) {
  Json arr = Json::array();
  for (const auto& p : list) {
    Json o = Json::object();
    o["pid"] = p.PID;
    o["parent_pid"] = p.ParentPID;
    o["name"] = p.Name;
    o["cmdline"] = p.Cmdline;
    o["state"] = p.State;
    if (!p.Container.empty()) o["container"] = p.Container;
    if (p.CPUAverageUsagePercent != 0) o["cpu_avg_usage_percent"] = Float32Json(p.CPUAverageUsagePercent);
    o["rss"] = p.RSS;
    o["vms"] = p.VMS;
    o["memory_usage_percent"] = Float32Json(p.MemoryUsagePercent);
    arr.push_back(std::move(o));
  }
  return MarshalJSON(arr);
}

ProcessHandler::ProcessHandler(MonitoringConfig config, Logger logger, std::unique_ptr<ProcessSource> source,
                               SteadyNow now)
    : config_(std::move(config)), logger_(std::move(logger)), source_(std::move(source)), now_(std::move(now)) {}

kv::Result<std::string> ProcessHandler::GetProcessesJSON(const system::VirtualMemoryStat* memory, size_t budget) {
  if (!config_.PMEnabled) return std::string("[]");
  uint64_t total = 0;
  if (memory) {
    total = memory->Total;
  } else {
    logger_.Debugf("System memory information is unavailable. Some process stats will not be calculated...");
  }
  auto list = processes(total);
  if (!list) {
    logger_.Errorf("%s", list.error().text());
    return list.error();
  }
  auto& procs = list.value();
  std::string text = ProcStatsJSON(procs);
  if (budget == SIZE_MAX) return text;
  const size_t all = procs.size();
  for (size_t escaped = MarshalJSON(Json(text)).size(); escaped > budget && !procs.empty();
       escaped = MarshalJSON(Json(text)).size()) {
    // With 1000 processes, 160,000 escaped bytes and a budget of 20,000, keep is 1000 * 0.125 *
    // 0.95 = 118. The 5 % margin allows for entries of unequal length. Each round drops at least
    // one process, so the loop ends, at the latest with an empty list.
    size_t keep = static_cast<size_t>(double(procs.size()) * double(budget) / double(escaped) * 0.95);
    procs.resize(std::min(keep, procs.size() - 1));
    text = ProcStatsJSON(procs);
  }
  if (procs.size() < all) {
    logger_.Errorf("process list cut to %d of %d processes to fit one message", procs.size(), all);
  }
  return text;
}

kv::Result<std::vector<ProcStat>> ProcessHandler::processes(uint64_t totalMemory) {
  auto snap = source_->Snapshot();
  // Returning before cache_ is touched keeps the last good sample as the base of the next call.
  if (!snap) return kv::Errorf("can't get system processes:%v", snap.error());
  auto now = now_();
  double elapsed = cache_.lastProcessQueryTime
                       ? std::chrono::duration<double>(now - *cache_.lastProcessQueryTime).count()
                       : 0;
  std::map<uint64_t, uint64_t> windows;
  if (auto w = source_->Windows(); w.ok()) {
    windows = std::move(w.value());
  } else {
    logger_.Errorf("failed to list all windows by processId");
  }
  // Guards the division below against a source that reports no processors.
  int cpus = std::max(1, source_->LogicalProcessors());

  std::vector<ProcStat> list;
  std::vector<const ProcSample*> samples;
  list.reserve(snap->size());
  std::map<uint64_t, int64_t> seen;
  for (const auto& s : snap.value()) {
    if (s.PID == 0) continue;
    ProcStat p;
    p.PID = int64_t(s.PID);
    p.ParentPID = int64_t(s.ParentPID);
    p.Name = s.Name;
    double cpu = 0;
    auto prev = cache_.monitoredProcessCache.find(s.PID);
    // 10,000,000 units are 1 s of CPU; over 10 s on 2 processors that is 1 / 20 = 5 %. With no
    // elapsed time, as in the first call, the share stays 0 instead of dividing by zero.
    if (prev != cache_.monitoredProcessCache.end() && elapsed > 0) {
      // Matched by id alone: a reused id compares with the old process and may come out negative.
      cpu = double(s.CPUTime - prev->second) * 1e-7 / (double(cpus) * elapsed) * 100;
    }
    if (s.Suspended) {
      p.State = "suspended";
    } else {
      p.State = "running";
      if (auto w = windows.find(s.PID); w != windows.end()) {
        auto hung = source_->IsHung(w->second);
        if (!hung) logger_.Errorf("can't query hang window:%v", hung.error());
        else if (hung.value()) p.State = "not responding";
      }
    }
    double mem = totalMemory > 0 ? double(s.WorkingSet) / double(totalMemory) * 100 : 0;
    p.CPUAverageUsagePercent = float(Round2(cpu));
    p.MemoryUsagePercent = float(Round2(mem));
    p.RSS = s.RSS;
    p.VMS = s.VMS;
    list.push_back(std::move(p));
    samples.push_back(&s);
    seen[s.PID] = s.CPUTime;
  }
  // Replaced whole and before the cut: ended processes drop out, and those over the limit still
  // have a base next time.
  cache_.lastProcessQueryTime = now;
  cache_.monitoredProcessCache = std::move(seen);

  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indexes instead of records keeps list and samples in step, so samples[i] still belongs
  // to list[i] below.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list[a].PID > list[b].PID; });
  if (order.size() > config_.PMMaxNumberProcesses) order.resize(config_.PMMaxNumberProcesses);

  // Command lines only of the processes that are sent: on a host with thousands of processes
  // most would be read for nothing.
  std::vector<ProcStat> kept;
  kept.reserve(order.size());
  size_t failed = 0;
  for (size_t i : order) {
    // A failed read leaves the command line empty but keeps the process in the list.
    auto cmd = source_->CommandLine(*samples[i]);
    if (cmd.ok()) list[i].Cmdline = std::move(cmd.value());
    else ++failed;
    kept.push_back(std::move(list[i]));
  }
  if (failed > 0) logger_.Debugf("could not get command line for %d processes", failed);
  return kept;
}

}  // namespace kivet::monitoring
