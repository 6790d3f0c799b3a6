/*
 * Keeps the live subscriptions in one list and offers an arriving signal to those that asked for
 * it. A SignalContext owns such a subscription and a watcher thread that turns the first signal
 * received into cancellation of its context. The list holds plain pointers, so a subscription has
 * to leave it before it is destroyed.
 */
#include "share/signals.h"

#include <algorithm>
#include <mutex>

namespace kivet {

namespace signals_detail {
namespace {
std::mutex subsMu;
std::vector<SignalSubscription*> subs;  // guarded by subsMu
}  // namespace

void Deliver(ProcessSignal sig) {
  std::lock_guard lk(subsMu);
  for (auto* s : subs) {
    const auto& w = s->Which();
    if (std::find(w.begin(), w.end(), sig) != w.end()) (void)s->Signals().trySend(sig);
  }
}

// Called by the platform part with its own set-up around it.
void addSubscription(SignalSubscription* s) {
  std::lock_guard lk(subsMu);
  subs.push_back(s);
}
void removeSubscription(SignalSubscription* s) {
  std::lock_guard lk(subsMu);
  subs.erase(std::remove(subs.begin(), subs.end(), s), subs.end());
}
bool anySubscribed(ProcessSignal sig) {
  std::lock_guard lk(subsMu);
  for (auto* s : subs) {
    const auto& w = s->Which();
    if (std::find(w.begin(), w.end(), sig) != w.end()) return true;
  }
  return false;
}
}  // namespace signals_detail

SignalSubscription::SignalSubscription(std::vector<ProcessSignal> which) : which_(std::move(which)) {
  signals_detail::Subscribe(this);
}

SignalSubscription::~SignalSubscription() {
  // Leaving the list comes before closing the channel, so that Deliver no longer finds this
  // subscription when its channel closes.
  signals_detail::Unsubscribe(this);
  signals_.close();
}

SignalContext::SignalContext(const kv::ContextPtr& parent, std::vector<ProcessSignal> which)
    : ctx_(kv::Context::WithCancel(parent)),
      sub_(std::move(which)),
      stop_(kv::Context::WithCancel(kv::Context::Background())),
      watcher_([this] {
        // One signal is enough: the thread ends after it, and a receive ended by stop_ leaves ctx_
        // uncancelled.
        if (sub_.Signals().recv(stop_)) ctx_->cancel();
      }) {}

SignalContext::~SignalContext() {
  // Wakes a watcher still waiting for a signal; without this the join below could block for good.
  stop_->cancel();
  watcher_.join();
}

}  // namespace kivet
