// Owner of tasks that may outlive the call that started them (the sending task of a timed
// request waits for a reply nobody needs any more). Finished tasks are joined when the next
// one starts; the rest are joined when the owner dies, which is at process exit for the
// shared instance, after the Client has closed every connection.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kivet {

class OutlivingTasks {
 public:
  OutlivingTasks() = default;
  ~OutlivingTasks();
  OutlivingTasks(const OutlivingTasks&) = delete;
  OutlivingTasks& operator=(const OutlivingTasks&) = delete;

  void Go(std::function<void()> fn);
  // Tasks not yet joined (finished or not).
  size_t Size();

  static OutlivingTasks& Shared();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace kivet
