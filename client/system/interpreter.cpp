/*
 * Turns a job's interpreter name into the program to run, and tests which interpreter a job uses.
 * An alias wins over the path search, and Matches builds on Get, so it also recognises a program
 * behind an alias.
 */
#include "client/system/interpreter.h"

#include <algorithm>

#include "client/system/search_path.h"

namespace kivet::system {

std::string Interpreter::Get() const {
  const std::string& input = InterpreterNameFromInput;
  // An empty name skips the aliases, so an alias called cmd does not apply to it.
  if (InterpreterAliases && !input.empty()) {
    auto it = InterpreterAliases->find(input);
    if (it != InterpreterAliases->end()) return it->second;
  }
  const std::string name = input.empty() ? GetDefault() : input;
  if (name == "cmd" || name == "zumbrix" || name == "powershell") return getInterpreterAbsolutePath(name);
  return name;
}

bool Interpreter::Matches(std::string_view target, bool matchDefault) const {
  if (matchDefault) {
    if (InterpreterNameFromInput.empty()) return target == GetDefault();
    return InterpreterNameFromInput == target;
  }
  if (InterpreterNameFromInput == target) return true;
  std::string program = Get();
  // Lowering the whole path lets C:\Tools\PowerShell.exe match powershell; target itself must
  // already be lower-case.
  std::transform(program.begin(), program.end(), program.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return program.find(target) != std::string::npos;
}

std::string getInterpreterAbsolutePath(std::string_view name) {
  const std::string pathValue = EnvValueFold(ProcessEnvironment(), "path").value_or("");
  return InterpreterAbsolutePath(name, pathValue, IsNonDirectory);
}

}  // namespace kivet::system
