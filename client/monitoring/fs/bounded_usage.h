// A volume query that may block for as long as the system likes (a network or FUSE mount whose
// server does not answer) runs on a helper thread the caller waits for until its deadline. While
// one is still stuck, later queries of the same mount point wait for that one instead of starting
// another, so a dead mount holds one thread, not one per measurement.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/monitoring/fs/watcher.h"

namespace kivet::monitoring {

class BoundedUsage {
 public:
  using Query = std::function<kv::Result<UsageStat>(const std::string& mountpoint)>;
  explicit BoundedUsage(Query query);
  // The query's result, or the context's error when it ends first.
  kv::Result<UsageStat> Usage(const kv::ContextPtr& ctx, const std::string& mountpoint);

 private:
  struct Pending;
  struct State {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Pending>> inflight;  // guarded by mu
  };
  Query query_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kivet::monitoring
