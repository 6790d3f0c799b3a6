// A one-shot result handed from the reader task to one waiting caller.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "lib/base/error.h"

namespace kv::ssh {

template <class T>
class Promise {
 public:
  // The first value wins; later ones are dropped.
  void set(Result<T> v) {
    std::lock_guard lk(mu_);
    if (!value_) value_.emplace(std::move(v));
    cv_.notify_all();
  }
  Result<T> wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> value_;  // guarded by mu_
};

}  // namespace kv::ssh
