// The tasks of one owner (a connection's streams, a handler's receivers): each a std::jthread,
// all joined by Wait() or the destructor. Finished tasks are joined as new ones start, so a
// group that lives for months holds only its running tasks.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "share/logger/logger.h"

namespace kivet {

class TaskGroup {
 public:
  // An exception that escapes a task ends that task and is logged here.
  explicit TaskGroup(Logger logger = {}) : logger_(std::move(logger)) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn);
  // Joins every task, including those started while waiting.
  void Wait();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::list<std::unique_ptr<Task>> takeFinished(bool all);

  Logger logger_;
  // Guards tasks_.
  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace kivet
