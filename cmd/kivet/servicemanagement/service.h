// Service management commands, the question whether the process runs under a service host, and
// the service run of a created client.
#pragma once

#include <string>
#include <vector>

#include "client/client.h"
#include "lib/base/error.h"

namespace kivet::servicemanagement {

// What is registered, the same for every command and for the service run.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string program;
  std::vector<std::string> arguments;
  std::string user;  // empty: the service manager's default account
};

// The definition around the given program: "-c" and the absolute form of configPath (an empty
// value is the default configuration file of the working directory).
kv::Result<ServiceDefinition> MakeDefinition(const std::string& program, const std::string& configPath,
                                             const std::string& user);

// The command line the service manager runs: program and arguments quoted where needed, so that
// the program's own argument parsing gives them back unchanged.
std::string JoinCommandLine(const std::string& program, const std::vector<std::string>& arguments);

// Service states as the service manager reports them.
enum class ServiceState {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// What "uninstall" does first with a service in this state.
enum class UninstallStep {
  kRemove,         // stopped: remove it at once
  kStopThenWait,   // running or starting: ask it to stop, then wait
  kWait,           // already stopping: wait
};
UninstallStep UninstallStepFor(ServiceState state);
// The stop wait polls while this is true.
bool KeepWaitingForStop(ServiceState state);

// "install", "uninstall", "start" or "stop"; any other word is "Unknown service command".
kv::Error HandleSvcCommand(const std::string& command, const std::string& configPath, const std::string& user);

// False only when a service host started the process.
bool IsInteractive();

// The platform's part of HandleSvcCommand, for the four known commands.
kv::Error HandleServiceCommand(const ServiceDefinition& service, const std::string& command);

// Runs the service dispatcher around the client until the service stops.
kv::Error RunAsService(Client& client, const std::string& configPath);

// The path of the running executable.
kv::Result<std::string> ExecutablePath();

}  // namespace kivet::servicemanagement
