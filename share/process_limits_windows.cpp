#include "share/process_limits.h"

namespace kivet {

// Windows has no such per-process soft limit on handles.
std::string RaiseOpenFileLimit() { return ""; }

}  // namespace kivet
