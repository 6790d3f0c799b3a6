// The spawn attributes of every child the agent starts on POSIX: the agent's threads may block
// signals for its own handling, so the child starts with an empty mask and default handlers, in a
// process group of its own so that a kill reaches everything it starts. Destroy it after the spawn.
#pragma once

#include <signal.h>
#include <spawn.h>

namespace kivet::system {

inline void InitChildSpawnAttr(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

}  // namespace kivet::system
