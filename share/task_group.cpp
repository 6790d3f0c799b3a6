/*
 * Runs each function on its own thread and joins by moving tasks out of the list under the lock,
 * then destroying them after its release, so a running task can still call Go.
 */
#include "share/task_group.h"

#include <exception>

namespace kivet {

std::list<std::unique_ptr<TaskGroup::Task>> TaskGroup::takeFinished(bool all) {
  std::list<std::unique_ptr<Task>> out;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (all || (*it)->done.load()) out.splice(out.end(), tasks_, it);
    it = next;
  }
  return out;
}

void TaskGroup::Go(std::function<void()> fn) {
  takeFinished(false).clear();  // joins them, outside the lock
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  {
    // Held until the thread is assigned, so a concurrent takeFinished cannot remove a task that is
    // still being set up.
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
    t->thread = std::jthread([this, t, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        logger_.Errorf("task ended by exception: %s", e.what());
      } catch (...) {
        logger_.Errorf("task ended by exception");
      }
      t->done.store(true);
    });
  }
}

void TaskGroup::Wait() {
  for (;;) {
    auto batch = takeFinished(true);
    if (batch.empty()) return;
    batch.clear();
  }
}

}  // namespace kivet
