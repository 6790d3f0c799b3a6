#include "cmd/kivet/root.h"

#include <cstdio>
#include <exception>

#include "client/agent.h"
#include "client/run_client.h"
#include "cmd/kivet/cli/config.h"
#include "cmd/kivet/servicemanagement/service.h"
#include "cmd/kivet/usage.h"
#include "lib/base/format.h"
#include "share/clientconfig/config_json.h"
#include "share/logger/logger.h"
#include "share/process_limits.h"
#include "share/version.h"

namespace kivet {

namespace {

kv::Error invalidConfig(const kv::Error& err) {
  return err.rewrap(kv::Sprintf("invalid config: %v. Check your config file", err));
}

kv::Error validationFailed(const kv::Error& err) {
  return err.rewrap(kv::Sprintf("config validation failed: %v", err));
}

// Shuts the log output down on every way out of the client run.
class OutputGuard {
 public:
  explicit OutputGuard(LogOutput& out) : out_(out) {}
  ~OutputGuard() { out_.Shutdown(); }
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

 private:
  LogOutput& out_;
};

void printUsage() {
  std::string usage = UsageText();
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

kv::Error ManageService(const cli::FlagSet& flags) {
  const std::string configPath = flags.GetString("config");
  const std::string command = flags.GetString("service");
  if (command == "install") {
    // The service will read its file alone, so that is what is checked.
    auto holder = cli::DecodeConfig(configPath, nullptr, false);
    if (!holder) return invalidConfig(holder.error());
    if (auto err = holder->ParseAndValidate(true)) return validationFailed(err);
  }
  return servicemanagement::HandleSvcCommand(command, configPath, "");
}

kv::Error RunClient(const cli::FlagSet& flags) {
  const std::string configPath = flags.GetString("config");
  const bool interactive = servicemanagement::IsInteractive();
  auto holder = cli::DecodeConfig(configPath, &flags, interactive);
  if (!holder) return invalidConfig(holder.error());
  Config& cfg = holder->config();
  if (auto err = cfg.Logging.Output.Start()) return err.rewrap(kv::Sprintf("failed starting log output: %v", err));
  OutputGuard guard(cfg.Logging.Output);
  if (auto err = PrepareDirs(holder.value())) return err.rewrap(kv::Sprintf("failed preparing directories: %v", err));
  if (auto err = holder->ParseAndValidate(false)) return validationFailed(err);

  Logger log("client", cfg.Logging.Output, cfg.Logging.Level);
  log.Debugf("configuration: %s", ConfigLogText(cfg));
  if (auto raised = RaiseOpenFileLimit(); !raised.empty()) log.Debugf("%s", raised);
  auto client = NewAgentClient(std::make_shared<ClientConfigHolder>(holder.value()));
  if (!client) return client.error().rewrap(kv::Sprintf("failed creating client: %v", client.error()));
  // The service manager owns a service run's life: no statistics task and no signal handling.
  if (!interactive) return servicemanagement::RunAsService(*client.value(), configPath);
  return RunClientInConsole(*client.value());
}

kv::Error RunMain(const cli::FlagSet& flags) {
  if (!flags.GetString("service").empty()) return ManageService(flags);
  return RunClient(flags);
}

int Execute(int argc, const char* const* argv) {
  CLI::App app("", "");
  cli::FlagSet flags;
  flags.SetFlags(app);
  app.set_help_flag("-h,--help");
  app.set_version_flag("-v,--version", std::string("version ") + kVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    printUsage();
    return 1;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    std::fflush(stderr);
    printUsage();
    return 1;
  }
  try {
    if (auto err = RunMain(flags)) {
      PlainLogf("%v", err);
      return 1;
    }
  } catch (const std::exception& e) {
    PlainLogf("failed executing RootCmd: %v", e.what());
    return 1;
  }
  return 0;
}

}  // namespace kivet
