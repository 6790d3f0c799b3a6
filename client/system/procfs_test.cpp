/*
 * Feeds the host file parsers and the virtualisation check with fixed texts and compares the
 * results field by field, so the tests need no particular host. The table tests name the current
 * case with SCOPED_TRACE, which puts it into the failure message. Results that can be an error are
 * checked with ASSERT before their value is read, because that ends the test instead of going on
 * to an absent value.
 */
#include "client/system/procfs.h"

#include <gtest/gtest.h>

namespace kivet::system {
namespace {

TEST(OSReleaseTest, PlatformFamilyAndVersion) {
  struct Case {
    const char* name;
    const char* text;
    OSRelease want;
  };
  // Mint's lineage is linuxmint, ubuntu, debian; ubuntu is no known root, so the search goes on to
  // debian. For foo with bar baz no name is known and the last one, baz, is taken. The file
  // without ID falls back to linux for platform and family.
  const Case cases[] = {
      {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                 "VERSION_ID=\"12\"\nID=debian\n",
       {"debian", "debian", "12"}},
      {"ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n",
       {"ubuntu", "debian", "22.04"}},
      {"mint goes to the root, not the parent", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=21.2\n",
       {"linuxmint", "debian", "21.2"}},
      {"rocky", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n", {"rocky", "rhel", "9.3"}},
      {"single quotes and comments", "# generated\nID='alpine'\nVERSION_ID='3.19.1'\n",
       {"alpine", "alpine", "3.19.1"}},
      {"unknown lineage takes the last name", "ID=foo\nID_LIKE=\"bar baz\"\n", {"foo", "baz", ""}},
      {"no ID", "NAME=Something\n", {"linux", "linux", ""}},
      {"empty file", "", {"linux", "linux", ""}},
      {"CRLF and blanks around", "  ID = opensuse-leap \r\nID_LIKE=\"suse opensuse\"\r\nVERSION_ID=\"15.5\"\r\n",
       {"opensuse-leap", "suse", "15.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OSRelease got = PlatformFromOSRelease(c.text);
    EXPECT_EQ(got.platform, c.want.platform);
    EXPECT_EQ(got.family, c.want.family);
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST(OSReleaseTest, QuotingAndMalformedLines) {
  // After the C++ escapes the parser sees backslash-quote inside A and a literal backslash and n
  // inside B. C's quote has no partner on its own line, so C is dropped without swallowing the
  // lines after it.
  auto kv = ParseOSRelease(
      "A=\"with \\\"escaped\\\" quote\"\nB='no $escape \\n'\nC=\"unterminated\n=novalue\nnoequals\nD=plain\n");
  EXPECT_EQ(kv["A"], "with \"escaped\" quote");
  EXPECT_EQ(kv["B"], "no $escape \\n");
  // Uses count because kv[] would insert C and make the size below 4.
  EXPECT_EQ(kv.count("C"), 0u);
  EXPECT_EQ(kv["D"], "plain");
  // Only A, B and D: the line with no key and the one with no equals sign leave no entry.
  EXPECT_EQ(kv.size(), 3u);
}

// Two entries that differ in clock, core id and flags, so a value written to the wrong entry
// shows. siblings is a key the parser ignores.
constexpr const char* kX86CPUInfo = R"(processor	: 0
vendor_id	: GenuineIntel
cpu family	: 6
model		: 158
model name	: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz
stepping	: 10
microcode	: 0xf4
cpu MHz		: 3192.000
cache size	: 12288 KB
physical id	: 0
siblings	: 12
core id		: 0
cpu cores	: 6
flags		: fpu vme de hypervisor sse2

processor	: 1
vendor_id	: GenuineIntel
cpu family	: 6
model		: 158
model name	: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz
stepping	: 10
cpu MHz		: 800.125
cache size	: 12288 KB
physical id	: 0
core id		: 1
cpu cores	: 6
flags		: fpu
)";

// Without vendor_id, cpu family and model, the ARM keys have to fill those fields. The Hardware
// line after the blank one starts no new entry, since only processor does.
constexpr const char* kArmCPUInfo = R"(processor	: 0
BogoMIPS	: 108.00
Features	: fp asimd evtstrm crc32
CPU implementer	: 0x41
CPU architecture: 8
CPU variant	: 0x0
CPU part	: 0xd08
CPU revision	: 3

Hardware	: BCM2835
)";

TEST(CPUInfoTest, ParsesX86Entries) {
  auto cpus = ParseCPUInfo(kX86CPUInfo);
  ASSERT_EQ(cpus.size(), 2u);
  const auto& c = cpus[0];
  EXPECT_EQ(c.CPU, 0);
  EXPECT_EQ(c.VendorID, "GenuineIntel");
  EXPECT_EQ(c.Family, "6");
  EXPECT_EQ(c.Model, "158");
  EXPECT_EQ(c.ModelName, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(c.Stepping, 10);
  EXPECT_EQ(c.Microcode, "0xf4");
  EXPECT_DOUBLE_EQ(c.Mhz, 3192.0);
  // The unit KB is cut off, not converted.
  EXPECT_EQ(c.CacheSize, 12288);
  EXPECT_EQ(c.PhysicalID, "0");
  EXPECT_EQ(c.CoreID, "0");
  EXPECT_EQ(c.Cores, 6);
  EXPECT_EQ(c.Flags, (std::vector<std::string>{"fpu", "vme", "de", "hypervisor", "sse2"}));
  EXPECT_EQ(cpus[1].CPU, 1);
  EXPECT_DOUBLE_EQ(cpus[1].Mhz, 800.125);
  EXPECT_EQ(cpus[1].CoreID, "1");
}

TEST(CPUInfoTest, ParsesArmAndOddInput) {
  auto arm = ParseCPUInfo(kArmCPUInfo);
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].VendorID, "0x41");
  EXPECT_EQ(arm[0].Family, "8");
  EXPECT_EQ(arm[0].Model, "0xd08");
  EXPECT_EQ(arm[0].Stepping, 3);
  // The fixture gives no core count, so the parser's final pass sets 1.
  EXPECT_EQ(arm[0].Cores, 1);
  EXPECT_EQ(arm[0].Flags.size(), 4u);

  EXPECT_TRUE(ParseCPUInfo("").empty());
  // Fields before any "processor" line belong to no entry; garbage numbers read as 0.
  auto odd = ParseCPUInfo("vendor_id : X\nprocessor : 7\ncpu MHz : fast\ncache size : \n");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].CPU, 7);
  EXPECT_EQ(odd[0].VendorID, "");
  EXPECT_EQ(odd[0].Mhz, 0);
  EXPECT_EQ(odd[0].CacheSize, 0);
}

TEST(MemInfoTest, Counters) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t total, available, used, free, cached;
    double usedPercent;
  };
  // Modern kernel: 16000000 - 8000000 kB available leaves 8000000 used, 50 percent, and cached is
  // 3000000 + 500000 reclaimable. Without MemAvailable: 100 + 100 + 200 = 400 kB available, 600
  // used, 60 percent. The capped case must give 0 used rather than a wrapped number, and the zero
  // total must not divide by zero.
  const Case cases[] = {
      {"modern kernel",
       "MemTotal:       16000000 kB\nMemFree:         2000000 kB\nMemAvailable:    8000000 kB\n"
       "Buffers:          100000 kB\nCached:          3000000 kB\nSReclaimable:     500000 kB\n",
       16000000ull * 1024, 8000000ull * 1024, 8000000ull * 1024, 2000000ull * 1024, 3500000ull * 1024, 50},
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\nCached: 200 kB\n",
       1000 * 1024, 400 * 1024, 600 * 1024, 100 * 1024, 200 * 1024, 60},
      {"available above total is capped", "MemTotal: 1000 kB\nMemAvailable: 2000 kB\n", 1000 * 1024,
       1000 * 1024, 0, 0, 0, 0},
      {"zero total", "MemTotal: 0 kB\n", 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMemInfo(c.text);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->Total, c.total);
    EXPECT_EQ(m->Available, c.available);
    EXPECT_EQ(m->Used, c.used);
    EXPECT_EQ(m->Free, c.free);
    EXPECT_EQ(m->Cached, c.cached);
    EXPECT_DOUBLE_EQ(m->UsedPercent, c.usedPercent);
  }
  auto missing = ParseMemInfo("MemFree: 10 kB\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "meminfo: MemTotal missing");
}

// The total line is not the sum of the two cpuN lines, so taking the wrong line changes the
// results.
constexpr const char* kProcStat =
    "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0\n"
    "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n"
    "cpu1 1335000 32000 500000 13000000 5000 0 1000 0 20000 0\n"
    "intr 199292 0 0\nctxt 123\nbtime 1700000000\nprocesses 2000\n";

TEST(ProcStatTest, AllAndPerCPU) {
  auto all = ParseProcStat(kProcStat, false, 100);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const auto& t = (*all)[0];
  EXPECT_EQ(t.CPU, "cpu-total");
  // 10132153 ticks at 100 per second are 101321.53 seconds.
  EXPECT_DOUBLE_EQ(t.User, 101321.53);
  EXPECT_DOUBLE_EQ(t.Nice, 2906.96);
  EXPECT_DOUBLE_EQ(t.System, 30847.19);
  EXPECT_DOUBLE_EQ(t.Idle, 468284.83);
  EXPECT_DOUBLE_EQ(t.Iowait, 166.83);
  // Softirq is the seventh number and Guest the ninth; the zeros beside them make a shifted column
  // show.
  EXPECT_DOUBLE_EQ(t.Softirq, 251.95);
  EXPECT_DOUBLE_EQ(t.Guest, 1756.28);

  auto per = ParseProcStat(kProcStat, true, 100);
  ASSERT_TRUE(per.ok());
  ASSERT_EQ(per->size(), 2u);
  EXPECT_EQ((*per)[1].CPU, "cpu1");
  // 5000 ticks / 100; index 1 also checks that the lines keep their order.
  EXPECT_DOUBLE_EQ((*per)[1].Iowait, 50);

  // Old kernels have fewer columns; the missing ones stay 0.
  auto old = ParseProcStat("cpu 100 0 50 1000\n", false, 100);
  ASSERT_TRUE(old.ok());
  EXPECT_DOUBLE_EQ((*old)[0].Idle, 10);
  EXPECT_EQ((*old)[0].Iowait, 0);

  auto none = ParseProcStat("intr 1\n", false, 100);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "stat: no cpu line");
  EXPECT_EQ(ParseBootTime(kProcStat), 1700000000u);
  EXPECT_EQ(ParseBootTime("cpu 1 2 3\n"), 0u);
}

TEST(LinuxVirtualizationTest, Classification) {
  struct Case {
    const char* name;
    VirtEvidence e;
    VirtInfo want;
  };
  // Sets detectVirtRan, so only the tool's output and, for none, the module list decide.
  auto detect = [](const char* out) {
    VirtEvidence e;
    e.detectVirt = out;
    e.detectVirtRan = true;
    return e;
  };
  auto dmi = [](const char* vendor, const char* product, bool hypervisorFlag) {
    VirtEvidence e;
    e.sysVendor = vendor;
    e.productName = product;
    // The processor line is needed: flags before the first entry are dropped.
    if (hypervisorFlag) e.cpuinfo = "processor : 0\nflags : fpu hypervisor\n";
    return e;
  };
  VirtEvidence kvmHost = detect("none\n");
  // kvm_intel comes first and must not match; the kvm line makes the machine a host.
  kvmHost.modules = "kvm_intel 380928 0 - Live 0x0\nkvm 1142784 1 kvm_intel, Live 0x0\n";
  VirtEvidence docker;
  docker.dockerEnv = true;
  VirtEvidence lxc;
  lxc.initCgroup = "0::/lxc.payload.c1/init.scope\n";
  // The tool did not run here, so the check has to pass containers, DMI and the CPU flag before it
  // reaches the modules.
  VirtEvidence kvmModuleOnly;
  kvmModuleOnly.modules = "kvm_amd 1 0\nkvm 2 1 kvm_amd\n";

  // The laptop case has the vendor microsoft but not the product virtual machine, so it must stay
  // unknown. With only the flag the role is known and the system is not.
  const Case cases[] = {
      {"detect-virt kvm", detect("kvm\n"), {"kvm", "guest"}},
      {"detect-virt microsoft", detect("microsoft\n"), {"hyperv", "guest"}},
      {"detect-virt oracle", detect("oracle"), {"vbox", "guest"}},
      {"detect-virt container", detect("docker\n"), {"docker", "guest"}},
      {"detect-virt none without modules", detect("none\n"), {"unknown", "unknown"}},
      {"detect-virt none with kvm loaded", kvmHost, {"kvm", "host"}},
      {"dockerenv", docker, {"docker", "guest"}},
      {"lxc cgroup", lxc, {"lxc", "guest"}},
      {"qemu dmi", dmi("QEMU\n", "Standard PC (Q35 + ICH9, 2009)\n", true), {"kvm", "guest"}},
      {"vmware dmi", dmi("VMware, Inc.\n", "VMware Virtual Platform\n", true), {"vmware", "guest"}},
      {"hyper-v dmi", dmi("Microsoft Corporation\n", "Virtual Machine\n", true), {"hyperv", "guest"}},
      {"surface laptop is not hyper-v", dmi("Microsoft Corporation\n", "Surface Laptop 5\n", false),
       {"unknown", "unknown"}},
      {"virtualbox dmi", dmi("innotek GmbH\n", "VirtualBox\n", true), {"vbox", "guest"}},
      {"hypervisor flag only", dmi("", "", true), {"unknown", "guest"}},
      {"bare metal", dmi("Dell Inc.\n", "PowerEdge R740\n", false), {"unknown", "unknown"}},
      {"kvm module on bare metal", kvmModuleOnly, {"kvm", "host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtInfo got = ClassifyLinuxVirtualization(c.e);
    EXPECT_EQ(got.system, c.want.system);
    EXPECT_EQ(got.role, c.want.role);
  }
}

}  // namespace
}  // namespace kivet::system
