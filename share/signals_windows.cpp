// Console control events through SetConsoleCtrlHandler. The system calls the handler on a
// thread of its own.
#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "share/signals.h"

namespace kivet {
namespace {

class Registry {
 public:
  static Registry& get() {
    static Registry* r = new Registry;  // the handler may run while statics are destroyed
    return *r;
  }

  uint64_t add(kv::ContextPtr ctx) {
    std::lock_guard lk(mu_);
    if (contexts_.empty()) SetConsoleCtrlHandler(onEvent, TRUE);
    uint64_t id = nextId_++;
    contexts_[id] = std::move(ctx);
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    if (contexts_.erase(id) == 0) return;
    if (contexts_.empty()) {
      SetConsoleCtrlHandler(onEvent, FALSE);
      emptied_.notify_all();
    }
  }

 private:
  static BOOL WINAPI onEvent(DWORD type) {
    switch (type) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        get().cancelAll(false);
        return TRUE;
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        // The process ends as soon as this returns: give the agent the time the system
        // allows (seconds) to wind down, until the last SignalCancel is gone.
        get().cancelAll(true);
        return TRUE;
      default:
        return FALSE;
    }
  }

  void cancelAll(bool waitForEnd) {
    std::unique_lock lk(mu_);
    auto contexts = contexts_;
    lk.unlock();
    for (auto& [id, ctx] : contexts) ctx->cancel();
    contexts.clear();
    if (!waitForEnd) return;
    lk.lock();
    emptied_.wait(lk, [this] { return contexts_.empty(); });
  }

  std::mutex mu_;  // guards contexts_, nextId_
  std::condition_variable emptied_;
  std::map<uint64_t, kv::ContextPtr> contexts_;
  uint64_t nextId_ = 1;
};

}  // namespace

SignalCancel::SignalCancel(kv::ContextPtr ctx) : id_(Registry::get().add(std::move(ctx))) {}

SignalCancel::~SignalCancel() { Registry::get().remove(id_); }

// Windows has no SIGUSR2.
UserSignal2Watch::UserSignal2Watch(std::function<void()>) : id_(0) {}

UserSignal2Watch::~UserSignal2Watch() = default;

}  // namespace kivet
