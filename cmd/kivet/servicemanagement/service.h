// Service management commands and the question whether the process runs under a service host.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace kivet::servicemanagement {

// "install", "uninstall", "start" or "stop"; any other word is "Unknown service command".
kv::Error HandleSvcCommand(const std::string& command, const std::string& configPath, const std::string& user);

// False only when a service host started the process.
bool IsInteractive();

// The platform's part of HandleSvcCommand, for the four known commands.
kv::Error HandleServiceCommand(const std::string& command, const std::string& configPath, const std::string& user);

}  // namespace kivet::servicemanagement
