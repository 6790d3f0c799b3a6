#include "cmd/kivet/servicemanagement/service.h"

#include "lib/base/format.h"

namespace kivet::servicemanagement {

// POSIX hosts run the agent under their own supervisors; there is no service host to ask.
bool IsInteractive() { return true; }

kv::Error HandleServiceCommand(const std::string& command, const std::string&, const std::string&) {
  return kv::Errorf("service %s: service management is not available on this platform", command);
}

}  // namespace kivet::servicemanagement
