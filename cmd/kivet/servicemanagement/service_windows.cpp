#include "cmd/kivet/servicemanagement/service.h"

#include "lib/base/format.h"

namespace kivet::servicemanagement {

// Until the service host integration is built, every start counts as interactive.
bool IsInteractive() { return true; }

kv::Error HandleServiceCommand(const std::string& command, const std::string&, const std::string&) {
  return kv::Errorf("service %s: service management is not available in this build", command);
}

}  // namespace kivet::servicemanagement
