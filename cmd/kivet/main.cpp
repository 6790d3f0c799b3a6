#include "cmd/kivet/root.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // Tunnel buffers come and go by the hundred on many threads. A fixed mmap threshold stops
  // glibc from raising it after the first free, so large buffers go back to the system when
  // their stream ends; two arenas keep per-thread arenas from holding freed memory.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_ARENA_MAX, 2);
#endif
  return kivet::Execute(argc, argv);
}
