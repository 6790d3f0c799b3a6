#include "share/stats.h"

#include "lib/base/format.h"
#include "share/logger/logger.h"
#include "share/signals.h"
#include "share/units.h"

namespace kivet {

std::string MemorySummary() {
  ProcessStats s = CurrentProcessStats();
  return kv::Sprintf("memory in use: %s, tasks: %d", HumanSize(s.memoryInUse), s.tasks);
}

std::string StatsLine(const ProcessStats& s) {
  return kv::Sprintf("tasks: %d, memory in use: %s", s.tasks, HumanSize(s.memoryInUse));
}

StatsTask::StatsTask(kv::Duration pause) : stop_(kv::Context::WithCancel(kv::Context::Background())) {
  thread_ = std::jthread([this, pause] {
    if (stop_->sleep(pause)) return;
    SignalSubscription sub({ProcessSignal::kUser2});
    while (sub.Signals().recv(stop_)) PlainLogLine(StatsLine(CurrentProcessStats()));
  });
}

StatsTask::~StatsTask() {
  stop_->cancel();
  thread_.join();
}

}  // namespace kivet
