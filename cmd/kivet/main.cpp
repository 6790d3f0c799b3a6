#include "cmd/kivet/root.h"
#include "share/memory.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "lib/base/windows/wintext.h"
#endif

int main(int argc, char** argv) {
  kivet::TuneAllocator();
#ifdef _WIN32
  // The narrow argv is in the ANSI code page, which cannot hold every path: the agent's texts
  // are UTF-8, so the command line is read wide and converted.
  int wargc = 0;
  if (LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc)) {
    std::vector<std::string> args;
    for (int i = 0; i < wargc; ++i) args.push_back(kv::UTF8FromWide(wargv[i]));
    ::LocalFree(wargv);
    std::vector<const char*> ptrs;
    for (const auto& a : args) ptrs.push_back(a.c_str());
    ptrs.push_back(nullptr);
    return kivet::Execute(wargc, ptrs.data());
  }
#endif
  return kivet::Execute(argc, argv);
}
