// Test doubles of the host-fact facility and the process runner, for tests of code that uses
// SysInfo. Header-only; results are set by the test before the call.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "client/system/command_runner.h"
#include "client/system/sysinfo.h"

namespace kivet::system {

class FakeHostStats : public HostStats {
 public:
  kv::Result<std::vector<CPUInfoStat>> cpuEntries = std::vector<CPUInfoStat>{};
  kv::Result<int> logicalCount = 1;
  // Successive results of CPUTimes; the last one repeats.
  std::deque<kv::Result<std::vector<CPUTimesStat>>> cpuTimes;
  kv::Result<HostInfoStat> hostInfo = HostInfoStat{};
  kv::Result<std::string> hostname = std::string("fakehost");
  kv::Result<std::vector<InterfaceAddr>> interfaceAddrs = std::vector<InterfaceAddr>{};
  kv::Result<VirtualMemoryStat> memory = VirtualMemoryStat{};
  LocalTime now;
  kv::Result<VirtInfo> virtualization = VirtInfo{"kvm", "GUEST"};

  kv::Result<std::vector<CPUInfoStat>> CPUEntries(const kv::ContextPtr&) override { return cpuEntries; }
  kv::Result<int> LogicalCount(const kv::ContextPtr&) override { return logicalCount; }
  kv::Result<std::vector<CPUTimesStat>> CPUTimes(const kv::ContextPtr&, bool) override {
    if (cpuTimes.empty()) return kv::Error("no cpu times");
    auto r = cpuTimes.front();
    if (cpuTimes.size() > 1) cpuTimes.pop_front();
    return r;
  }
  kv::Result<HostInfoStat> HostInfo(const kv::ContextPtr&) override { return hostInfo; }
  kv::Result<std::string> Hostname() override { return hostname; }
  kv::Result<std::vector<InterfaceAddr>> InterfaceAddrs() override { return interfaceAddrs; }
  kv::Result<VirtualMemoryStat> Memory(const kv::ContextPtr&) override { return memory; }
  LocalTime Now() override { return now; }
  kv::Result<VirtInfo> Virtualization(const kv::ContextPtr&, CommandRunner&) override { return virtualization; }
};

// Finds the programs it is told about and answers every run with one output.
class FakeCommandRunner : public CommandRunner {
 public:
  std::vector<std::pair<std::string, std::string>> programs;  // name, path
  RunOutput output;
  struct Call {
    std::string program;
    std::vector<std::string> args;
    bool mergeStderr;
  };
  std::vector<Call> calls;

  kv::Result<std::string> LookPath(const std::string& name) override {
    for (const auto& [n, path] : programs) {
      if (n == name) return path;
    }
    return kv::Error("exec: \"" + name + "\": executable file not found in $PATH");
  }
  RunOutput Run(const kv::ContextPtr&, const std::string& program, const std::vector<std::string>& args,
                bool mergeStderr) override {
    calls.push_back({program, args, mergeStderr});
    return output;
  }
};

}  // namespace kivet::system
