#include "cmd/kivet/servicemanagement/service.h"

#include <filesystem>
#include <system_error>

#include "cmd/kivet/cli/config.h"
#include "lib/base/format.h"
#include "lib/base/u8path.h"

namespace kivet::servicemanagement {

kv::Result<ServiceDefinition> MakeDefinition(const std::string& program, const std::string& configPath,
                                             const std::string& user) {
  // An empty value reads the default file of the working directory: the service gets that
  // file's absolute path, as a directory would be no configuration it could read.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(
      kv::PathFromUTF8(configPath.empty() ? cli::DefaultConfigFile() : configPath), ec);
  if (ec) return kv::Errorf("failed to get absolute path of %s: %s", configPath, ec.message());
  ServiceDefinition d;
  d.name = "kivet";
  d.displayName = "Kivet Client";
  d.description = "Create reverse tunnels with ease.";
  d.program = program;
  d.arguments = {"-c", kv::PathToUTF8(abs)};
  d.user = user;
  return d;
}

namespace {

// One argument as the C runtime's command-line parser reads it back: quotes around it when it
// is empty or holds a blank, tab or quote; a quote escaped by a backslash, and backslashes
// doubled only where a quote follows them.
std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, '\\');
  return q + '"';
}

}  // namespace

std::string JoinCommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = quoteArgument(program);
  for (const auto& a : arguments) line += " " + quoteArgument(a);
  return line;
}

UninstallStep UninstallStepFor(ServiceState state) {
  switch (state) {
    case ServiceState::kRunning:
    case ServiceState::kStartPending:
      return UninstallStep::kStopThenWait;
    case ServiceState::kStopPending:
      return UninstallStep::kWait;
    default:
      // Paused or pausing services are removed as they are: the service manager stops them
      // once their last handle is closed.
      return UninstallStep::kRemove;
  }
}

bool KeepWaitingForStop(ServiceState state) { return state != ServiceState::kStopped; }

kv::Error HandleSvcCommand(const std::string& command, const std::string& configPath, const std::string& user) {
  bool known = false;
  for (const char* word : {"install", "uninstall", "start", "stop"}) known = known || command == word;
  if (!known) return kv::Error("Unknown service command");
  auto program = ExecutablePath();
  if (!program) return program.error();
  auto service = MakeDefinition(program.value(), configPath, user);
  if (!service) return service.error();
  return HandleServiceCommand(service.value(), command);
}

}  // namespace kivet::servicemanagement
