/*
 * Looks up a variable in an environment block and finds a program along a PATH value by Windows
 * rules, working on strings alone. The search splits the value into directories, joins each with
 * the program name and asks the caller's predicate, stopping at the first hit.
 */
#include "client/system/search_path.h"

namespace kivet {
namespace {

// Folds A to Z only, so the result does not depend on the locale and other bytes must match
// exactly.
char foldCase(char c) { return 'A' <= c && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  // back() needs a non-empty dir, which holds because SplitPathList drops empty entries.
  if (dir.back() == '\\' || dir.back() == '/') return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

}  // namespace

std::optional<std::string> EnvValueFold(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    // Windows keeps per-drive folders as "=C:=C:\dir": a name never starts with "=".
    size_t eq = entry.find('=', 1);
    // An empty entry is skipped here as well, since a search that starts past its end finds
    // nothing.
    if (eq == std::string::npos) continue;
    if (equalFold(std::string_view(entry).substr(0, eq), name)) return entry.substr(eq + 1);
  }
  return std::nullopt;
}

std::vector<std::string> SplitPathList(std::string_view value) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  for (char c : value) {
    // A quote only flips the state and is not copied, so an unclosed one makes the rest of the
    // value a single entry.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!entry.empty()) out.push_back(std::move(entry));
      // A moved-from string has no specified content, so it is reset before the next entry.
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

std::string InterpreterAbsolutePath(std::string_view name, std::string_view pathValue,
                                    const std::function<bool(const std::string&)>& isFile) {
  std::string exe(name);
  if (!exe.ends_with(".exe")) exe += ".exe";
  for (const auto& dir : SplitPathList(pathValue)) {
    std::string candidate = joinPath(dir, exe);
    if (isFile(candidate)) return candidate;
  }
  return exe;
}

}  // namespace kivet
