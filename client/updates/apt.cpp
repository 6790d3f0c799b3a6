#include "client/updates/apt.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "lib/base/format.h"

namespace kivet {

namespace {

// "Inst <pkg> [<old>] (<new> <origin>:<suite>[, <origin>:<suite>...] [<arch>])"; a new
// package has no "[<old>]". False for anything else.
bool parseInst(const std::string& line, UpdateSummary& out) {
  std::istringstream in(line);
  std::string inst, pkg;
  if (!(in >> inst >> pkg) || inst != "Inst") return false;
  std::string rest;
  std::getline(in, rest);
  std::string old;
  size_t pos = rest.find_first_not_of(' ');
  if (pos == std::string::npos) return false;
  if (rest[pos] == '[') {
    size_t close = rest.find(']', pos);
    if (close == std::string::npos) return false;
    old = rest.substr(pos + 1, close - pos - 1);
    pos = rest.find_first_not_of(' ', close + 1);
    if (pos == std::string::npos) return false;
  }
  if (rest[pos] != '(') return false;
  size_t close = rest.rfind(')');
  if (close == std::string::npos || close < pos) return false;
  std::string inner = rest.substr(pos + 1, close - pos - 1);
  size_t blank = inner.find(' ');
  std::string version = inner.substr(0, blank);
  if (version.empty()) return false;
  std::string origins = blank == std::string::npos ? "" : inner.substr(blank + 1);
  if (auto arch = origins.rfind(" ["); arch != std::string::npos) origins.resize(arch);
  bool security = false;
  std::istringstream list(origins);
  std::string origin;
  while (std::getline(list, origin, ',')) {
    while (!origin.empty() && origin.front() == ' ') origin.erase(0, 1);
    auto colon = origin.find(':');
    std::string suite = colon == std::string::npos ? origin : origin.substr(colon + 1);
    if (auto slash = suite.rfind('/'); slash != std::string::npos) suite = suite.substr(slash + 1);
    if (suite.ends_with("-security")) security = true;
  }
  out.Title = pkg + " " + version;
  out.Description = old.empty() ? kv::Sprintf("%s: new package, version %s (%s)", pkg, version, origins)
                                : kv::Sprintf("%s: %s to %s (%s)", pkg, old, version, origins);
  out.IsSecurityUpdate = security;
  return true;
}

// apt's closing line counts four things: "0 upgraded, 0 newly installed, 0 to remove and 0 not
// upgraded." Only its numbers are the same in every language.
bool isCountLine(const std::string& line) {
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) return false;
  int numbers = 0;
  bool inNumber = false;
  for (char c : line) {
    bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (digit && !inNumber) ++numbers;
    inNumber = digit;
  }
  return numbers >= 4;
}

std::string lastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

kv::Result<std::vector<UpdateSummary>> ParseAptSimulation(const std::string& output) {
  std::vector<UpdateSummary> out;
  bool counted = false;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    UpdateSummary u;
    if (line.starts_with("Inst ")) {
      if (!parseInst(line, u)) return kv::Errorf("unexpected line %q", line);
      out.push_back(std::move(u));
    } else if (isCountLine(line)) {
      counted = true;
    }
  }
  if (!counted) return kv::Error("no upgrade count in the output");
  return out;
}

AptPackageManager::AptPackageManager(std::shared_ptr<system::CommandRunner> runner, std::string rebootFile)
    : runner_(std::move(runner)), rebootFile_(std::move(rebootFile)) {
  if (rebootFile_.empty()) {
    const char* v = std::getenv("KIVET_TEST_REBOOT_REQUIRED");
    rebootFile_ = v && *v ? v : kRebootRequiredFile;
  }
}

bool AptPackageManager::IsAvailable(const kv::ContextPtr&) {
  auto path = runner_->LookPath("apt-get");
  if (!path) return false;
  aptGet_ = path.value();
  return true;
}

kv::Result<UpdatesStatus> AptPackageManager::GetUpdatesStatus(const kv::ContextPtr& ctx, const Logger&) {
  auto bounded = kv::Context::WithTimeout(ctx, kAptTimeout);
  kv::ScopedCancel end(bounded);
  auto run = runner_->Run(bounded, aptGet_, {"-s", "dist-upgrade"}, false);
  if (run.error) {
    std::string why = lastLine(run.err);
    return kv::Errorf("apt-get -s dist-upgrade: %v%s", run.error, why.empty() ? "" : ": " + why);
  }
  auto summaries = ParseAptSimulation(run.out);
  if (!summaries) return kv::Errorf("apt-get -s dist-upgrade: %v", summaries.error());
  std::error_code ec;
  bool reboot = std::filesystem::exists(rebootFile_, ec);
  return StatusOf(std::move(summaries.value()), reboot);
}

}  // namespace kivet
