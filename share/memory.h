// How the agent's heap hands memory back: it runs for months, and tunnel bursts come and go.
#pragma once

namespace kivet {

// Set once at process start, before any thread.
void TuneAllocator();

// Gives the heap's free pages back to the system: after a burst of streams the copy buffers
// would otherwise stay resident for as long as the agent runs.
void ReleaseFreedMemory();

}  // namespace kivet
