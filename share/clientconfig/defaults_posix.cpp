#include "share/clientconfig/config.h"

namespace kivet {

std::string DefaultDataDir() { return "/var/lib/kivet"; }

// The system directories a pushed file may never replace.
std::vector<std::string> DefaultProtectedPatterns() {
  return {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/etc", "/boot", "/dev", "/proc", "/sys"};
}

}  // namespace kivet
