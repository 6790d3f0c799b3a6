/*
 * Splits the process's wide command line into UTF-8 arguments, falling back to the narrow argv
 * when Windows cannot split it.
 */
#include <windows.h>
#include <shellapi.h>

#include "cmd/kivet/args.h"
#include "lib/base/windows/wintext.h"

namespace kivet {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(kv::UTF8FromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kivet
