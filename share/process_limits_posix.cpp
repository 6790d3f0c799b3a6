/*
 * Lifts the process's soft descriptor limit to its hard limit, a step that needs no privilege; a
 * failed system call is not reported and just yields an empty string.
 */
#include <sys/resource.h>

#include "lib/base/format.h"
#include "share/process_limits.h"

namespace kivet {

std::string RaiseOpenFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return "";
  const rlim_t before = l.rlim_cur;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return "";
  return kv::Sprintf("open file limit raised from %d to %d", static_cast<uint64_t>(before),
                     static_cast<uint64_t>(l.rlim_cur));
}

}  // namespace kivet
