#include "share/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivet {

void TuneAllocator() {
#if defined(__GLIBC__)
  // Every tunnel stream runs on its own threads; glibc would give each thread its own arena,
  // whose freed memory no other thread reuses. Two arenas keep a burst of streams from
  // leaving dozens of half-empty arenas behind.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kivet
