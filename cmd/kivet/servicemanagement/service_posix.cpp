#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "cmd/kivet/servicemanagement/service.h"
#include "lib/base/format.h"

namespace kivet::servicemanagement {

// POSIX hosts run the agent under their own supervisors; there is no service host to ask.
bool IsInteractive() { return true; }

kv::Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return kv::Errorf("failed to get executable path: %s", std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

kv::Error HandleServiceCommand(const ServiceDefinition&, const std::string& command) {
  const char* systemctl = command == "install"     ? "enable --now"
                          : command == "uninstall" ? "disable --now"
                                                   : command.c_str();
  return kv::Errorf(
      "service %s: service management is done by the system's service manager on this platform: "
      "use the systemd unit kivet.service (systemctl %s kivet)",
      command, systemctl);
}

kv::Error RunAsService(Client&, const std::string&) {
  return kv::Error("running as a service is not available on this platform");
}

}  // namespace kivet::servicemanagement
