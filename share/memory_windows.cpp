#include "share/memory.h"

namespace kivet {

// The process heap returns freed blocks by itself; nothing to tune.
void TuneAllocator() {}
void ReleaseFreedMemory() {}

}  // namespace kivet
