#include <windows.h>

#include <atomic>

#include "share/signals_internal.h"

namespace kivet::signals_detail {
namespace {

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      Deliver(ProcessSignal::kInterrupt);
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      Deliver(ProcessSignal::kTerminate);
      return TRUE;
    default:
      return FALSE;
  }
}

std::atomic<int> installed{0};

}  // namespace

void Subscribe(SignalSubscription* s) {
  addSubscription(s);
  if (installed.fetch_add(1) == 0) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void Unsubscribe(SignalSubscription* s) {
  removeSubscription(s);
  if (installed.fetch_sub(1) == 1) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

}  // namespace kivet::signals_detail
