// The process's signals as queue items, in the manner of a subscription: while a
// subscription lives, the signals it names are delivered to its queue instead of taking
// their default action.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "lib/sync/chan.h"
#include "lib/sync/context.h"

namespace kivet {

enum class ProcessSignal {
  kInterrupt,  // SIGINT; Ctrl+C on Windows
  kTerminate,  // SIGTERM; Ctrl+Break, console close, log-off and shut-down on Windows
  kHangup,     // SIGHUP; never on Windows
  kUser2,      // SIGUSR2; never on Windows
};

class SignalSubscription {
 public:
  explicit SignalSubscription(std::vector<ProcessSignal> which);
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

  // Buffered; a burst beyond its room is dropped, as one delivery serves them all.
  kv::Chan<ProcessSignal>& Signals() { return signals_; }
  const std::vector<ProcessSignal>& Which() const { return which_; }

 private:
  const std::vector<ProcessSignal> which_;
  kv::Chan<ProcessSignal> signals_{8};
};

// A child of parent that is cancelled when one of the signals arrives.
class SignalContext {
 public:
  SignalContext(const kv::ContextPtr& parent, std::vector<ProcessSignal> which);
  ~SignalContext();
  const kv::ContextPtr& Context() const { return ctx_; }

 private:
  kv::ContextPtr ctx_;
  SignalSubscription sub_;
  kv::ContextPtr stop_;  // ends the watcher when the SignalContext goes
  std::jthread watcher_;
};

// Platform part: start and stop delivering a signal to the subscriptions (signals_posix.cpp,
// signals_windows.cpp). Deliver hands a signal to every live subscription naming it.
namespace signals_detail {
void Subscribe(SignalSubscription* s);
void Unsubscribe(SignalSubscription* s);
void Deliver(ProcessSignal sig);
}  // namespace signals_detail

}  // namespace kivet
