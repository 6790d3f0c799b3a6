#include <string>
#include <vector>

#include "cmd/kivet/args.h"
#include "cmd/kivet/root.h"
#include "share/memory.h"

int main(int argc, char** argv) {
  kivet::TuneAllocator();
  const std::vector<std::string> args = kivet::CommandLineArgs(argc, argv);
  std::vector<const char*> ptrs;
  for (const auto& a : args) ptrs.push_back(a.c_str());
  ptrs.push_back(nullptr);
  return kivet::Execute(static_cast<int>(args.size()), ptrs.data());
}
