#include "share/comm/outliving_tasks.h"

#include <atomic>
#include <exception>

#include "share/logger/logger.h"

namespace kivet {

OutlivingTasks::~OutlivingTasks() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

void OutlivingTasks::Go(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  std::lock_guard lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            PlainLogf("task ended by exception: %s", e.what());
                          } catch (...) {
                            PlainLogf("task ended by an unknown exception");
                          }
                          done->store(true);
                        }),
                        done});
  // finished threads are joined here, after their flag said they are past fn
}

size_t OutlivingTasks::Size() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

OutlivingTasks& OutlivingTasks::Shared() {
  static OutlivingTasks tasks;
  return tasks;
}

}  // namespace kivet
