/*
 * Formats the process figures and runs a thread that, after a pause, writes a statistics line
 * whenever the signal watch asks for one.
 */
#include "share/stats.h"

#include "lib/base/format.h"
#include "lib/sync/chan.h"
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
    // One slot is enough: signals arriving while a request is pending merge into it.
    kv::Chan<bool> asked(1);
    UserSignal2Watch watch([&asked] { (void)asked.trySend(true); });
    while (asked.recv(stop_)) PlainLogLine(StatsLine(CurrentProcessStats()));
  });
}

StatsTask::~StatsTask() {
  // Must precede join: it ends the pause or the recv.
  stop_->cancel();
  thread_.join();
}

}  // namespace kivet
