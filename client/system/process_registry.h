// The processes an executor has started, kept so that their threads are joined: those that
// ended at the next start, the rest (killed first) when the executor goes. P offers finished(),
// kill() and join().
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kivet::system {

template <class P>
class ProcessRegistry {
 public:
  ~ProcessRegistry() {
    auto all = takeAll();
    for (auto& p : all) p->kill();
    for (auto& p : all) p->join();
  }
  void add(std::shared_ptr<P> p) {
    std::lock_guard lk(mu_);
    list_.push_back(std::move(p));
  }
  // Joins the threads of processes that have ended.
  void prune() {
    std::vector<std::shared_ptr<P>> ended;
    {
      std::lock_guard lk(mu_);
      std::erase_if(list_, [&](const auto& p) {
        if (!p->finished()) return false;
        ended.push_back(p);
        return true;
      });
    }
    for (auto& p : ended) p->join();
  }

 private:
  std::vector<std::shared_ptr<P>> takeAll() {
    std::lock_guard lk(mu_);
    return std::exchange(list_, {});
  }

  std::mutex mu_;
  std::vector<std::shared_ptr<P>> list_;  // guarded by mu_
};

}  // namespace kivet::system
