#include "cmd/kivet/root.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Every tunnel stream runs on its own threads; glibc would give each thread its own arena,
  // whose freed memory no other thread reuses. Two arenas keep a burst of streams from
  // leaving dozens of half-empty arenas behind.
  mallopt(M_ARENA_MAX, 2);
#endif
  return kivet::Execute(argc, argv);
}
