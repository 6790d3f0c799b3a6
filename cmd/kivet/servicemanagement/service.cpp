#include "cmd/kivet/servicemanagement/service.h"

namespace kivet::servicemanagement {

kv::Error HandleSvcCommand(const std::string& command, const std::string& configPath, const std::string& user) {
  for (const char* known : {"install", "uninstall", "start", "stop"}) {
    if (command == known) return HandleServiceCommand(command, configPath, user);
  }
  return kv::Error("Unknown service command");
}

}  // namespace kivet::servicemanagement
