/*
 * Turns the text of a simulated apt upgrade into an update status. IsAvailable must succeed first,
 * since it stores the apt-get path that GetUpdatesStatus runs. The output is then cut into lines:
 * parseInst makes a summary of each "Inst" line, and isCountLine recognises the line that marks
 * the output as apt's. One malformed "Inst" line fails the whole query rather than giving a short
 * list. The reboot state comes separately, from the existence of a flag file.
 */
#include "client/updates/apt.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "lib/base/format.h"

namespace kivet {

namespace {

// Splits text at sep; calls f with each piece (the last one may be empty).
template <class F>
void forEachPiece(std::string_view text, char sep, F f) {
  for (;;) {
    size_t at = text.find(sep);
    // Called before the end check: with no separator left, at is npos and substr gives the whole
    // rest. So "a," yields "a" and "", and an empty text yields one empty piece.
    f(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "Inst <pkg> [<old>] (<new> <origin>:<suite>[, <origin>:<suite>...] [<arch>])"; a new
// package has no "[<old>]". False for anything else.
bool parseInst(std::string_view line, UpdateSummary& out) {
  // The caller has already matched these five characters.
  line.remove_prefix(5);  // "Inst "
  line = trimBlanks(line);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  std::string_view pkg = line.substr(0, blank);
  std::string_view rest = trimBlanks(line.substr(blank + 1));
  std::string_view old;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    old = rest.substr(1, close - 1);
    rest = trimBlanks(rest.substr(close + 1));
  }
  // The search runs from the end, so a ')' inside the origins does not cut them short; whatever
  // follows the last one is ignored.
  size_t close = rest.rfind(')');
  if (!rest.starts_with('(') || close == std::string_view::npos) return false;
  std::string_view inner = rest.substr(1, close - 1);
  blank = inner.find(' ');
  // Without a blank, as in "(1.2)", at npos the whole of inner is the version and the origins stay
  // empty.
  std::string_view version = inner.substr(0, blank);
  if (version.empty()) return false;
  std::string_view origins = blank == std::string_view::npos ? std::string_view() : inner.substr(blank + 1);
  // Takes the architecture off: "Debian:12.5/stable [amd64]" becomes "Debian:12.5/stable".
  if (size_t arch = origins.rfind(" ["); arch != std::string_view::npos) origins = origins.substr(0, arch);
  bool security = false;
  // One security suite among several is enough. "Ubuntu:22.04/jammy-updates,
  // Ubuntu:22.04/jammy-security" gives the suites "jammy-updates" and "jammy-security", and the
  // second sets the flag. The part before the slash does not count, even if it reads
  // "Debian-Security:12".
  forEachPiece(origins, ',', [&security](std::string_view origin) {
    std::string_view suite = trimBlanks(origin);
    if (size_t slash = suite.rfind('/'); slash != std::string_view::npos) suite.remove_prefix(slash + 1);
    if (suite.ends_with("-security")) security = true;
  });
  out.Title = kv::Sprintf("%s %s", pkg, version);
  out.Description = old.empty() ? kv::Sprintf("%s: new package, version %s (%s)", pkg, version, origins)
                                : kv::Sprintf("%s: %s to %s (%s)", pkg, old, version, origins);
  out.IsSecurityUpdate = security;
  return true;
}

// apt's closing line counts four things: "0 upgraded, 0 newly installed, 0 to remove and 0 not
// upgraded." Only its numbers are the same in every language.
bool isCountLine(std::string_view line) {
  // The cast matters: isdigit is undefined for negative values, which bytes of non-English text
  // can be where char is signed.
  if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) return false;
  int numbers = 0;
  bool inNumber = false;
  for (char c : line) {
    bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    // Counts runs of digits, not digits, so "10 upgraded" adds one.
    if (digit && !inNumber) ++numbers;
    inNumber = digit;
  }
  return numbers >= 4;
}

// The last line with any text, since output usually ends in a newline and so in an empty piece;
// empty when there is none.
std::string lastLine(std::string_view text) {
  std::string_view last;
  forEachPiece(text, '\n', [&last](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) last = line;
  });
  return std::string(last);
}

}  // namespace

kv::Result<std::vector<UpdateSummary>> ParseAptSimulation(const std::string& output) {
  std::vector<UpdateSummary> out;
  bool counted = false;
  kv::Error bad;
  forEachPiece(output, '\n', [&](std::string_view line) {
    // forEachPiece cannot be stopped, so later lines fall through here and the first error is
    // kept.
    if (bad) return;
    if (line.ends_with('\r')) line.remove_suffix(1);
    UpdateSummary u;
    // "Conf" lines name the same packages again and are passed over, so a package is not listed
    // twice.
    if (line.starts_with("Inst ")) {
      if (!parseInst(line, u)) {
        bad = kv::Errorf("unexpected line %q", line);
        return;
      }
      out.push_back(std::move(u));
    } else if (isCountLine(line)) {
      counted = true;
    }
  });
  // Checked before the count, so a malformed line is reported even when the count line is absent
  // too.
  if (bad) return bad;
  if (!counted) return kv::Error("no upgrade count in the output");
  return out;
}

AptPackageManager::AptPackageManager(std::shared_ptr<system::CommandRunner> runner, std::string rebootFile)
    : runner_(std::move(runner)), rebootFile_(std::move(rebootFile)) {
  // An argument wins over the environment variable, and a variable set to nothing counts as unset.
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
  // Cancels the bounded context on every return, so its timer does not outlive the call.
  kv::ScopedCancel end(bounded);
  auto run = runner_->Run(bounded, aptGet_, {"-s", "dist-upgrade"}, false);
  if (run.error) {
    std::string why = lastLine(run.err);
    return kv::Errorf("apt-get -s dist-upgrade: %v%s", run.error, why.empty() ? "" : ": " + why);
  }
  auto summaries = ParseAptSimulation(run.out);
  if (!summaries) return kv::Errorf("apt-get -s dist-upgrade: %v", summaries.error());
  std::error_code ec;
  // With an error code exists() does not throw; a check that fails reads as no reboot needed.
  bool reboot = std::filesystem::exists(rebootFile_, ec);
  return StatusOf(std::move(summaries.value()), reboot);
}

}  // namespace kivet
