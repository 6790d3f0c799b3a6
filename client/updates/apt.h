// The update source of Debian and Ubuntu hosts: apt's simulated upgrade ("apt-get -s
// dist-upgrade" reads the package lists and the status file and takes no lock), security
// updates by the suite they come from, the reboot flag file of the update tools.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/system/command_runner.h"
#include "client/updates/package_manager.h"
#include "lib/base/duration.h"

namespace kivet {

inline constexpr const char* kRebootRequiredFile = "/var/run/reboot-required";
// A simulated upgrade takes seconds; far beyond that apt is stuck on something.
inline constexpr kv::Duration kAptTimeout = std::chrono::minutes(10);

// The summaries of the "Inst" lines of a simulated upgrade, in apt's order. Error when the
// output lacks apt's closing count line ("N upgraded, N newly installed, ..." in any
// language), so an output that is not apt's is not taken for "nothing pending".
kv::Result<std::vector<UpdateSummary>> ParseAptSimulation(const std::string& output);

class AptPackageManager : public PackageManager {
 public:
  // rebootFile: KIVET_TEST_REBOOT_REQUIRED (test-only) when set, else kRebootRequiredFile.
  explicit AptPackageManager(std::shared_ptr<system::CommandRunner> runner = system::NewCommandRunner(),
                             std::string rebootFile = "");
  bool IsAvailable(const kv::ContextPtr& ctx) override;
  // Errors: "apt-get -s dist-upgrade: %v" with the run's error and its last line of standard
  // error, or with the parse error.
  kv::Result<UpdatesStatus> GetUpdatesStatus(const kv::ContextPtr& ctx, const Logger& logger) override;
  std::string TypeName() const override { return "AptPackageManager"; }

 private:
  std::shared_ptr<system::CommandRunner> runner_;
  std::string rebootFile_;
  std::string aptGet_;  // the path found by IsAvailable
};

}  // namespace kivet
