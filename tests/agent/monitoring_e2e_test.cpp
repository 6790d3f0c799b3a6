// Monitoring of the real agent against the Go test server: when measurements start and stop, the
// payload as the server decodes it, the caches across a reconnection, and the LAN rate of a veth
// pair in a network namespace the test creates.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "lib/base/timefmt.h"
#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using nlohmann::json;

// Passed by the tests that expect measurements. The first test sends MonitoringVersion 0 instead
// and expects none.
const char* kCaps = R"({"ServerVersion":"kivetd-test","MonitoringVersion":1,"IPAddressesVersion":0})";

// A file that cannot be opened gives an empty string, which RootType turns into its "ext4"
// fallback and Counter into 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The type of the file system at "/", so the mount-point list has an entry to check.
std::string RootType() {
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(f), {}};
    // Field 4 is the mount point. A line without optional fields has 6 fields, the "-" and 3 more,
    // so 10 is the least a complete line can have.
    if (w.size() < 10 || w[4] != "/") continue;
    // The number of optional fields varies, so the type is found through the "-" that ends them.
    // In "25 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw" the dash is w[7] and the result is w[8],
    // "ext4".
    for (size_t i = 6; i + 1 < w.size(); ++i) {
      if (w[i] == "-") return w[i + 1];
    }
  }
  return "ext4";
}

// The extra text lands behind the keys of [monitoring], so plain key lines in it belong to that
// table.
std::string Config(const std::string& extra = "") {
  return "[monitoring]\nenabled = true\npm_max_number_processes = 100000\nfs_type_include = ['" + RootType() +
         "']\n" + extra;
}

struct Decoded {
  int conn = 0;
  json m;
};

// Index i counts from 0 over all connections of the server. The reply is "ok", the connection
// number and the JSON in hex. Anything else is recorded with ADD_FAILURE, because ASSERT macros
// cannot be used in a function that returns a value; callers must check the optional before using
// it.
std::optional<Decoded> Measurement(Server& s, int i) {
  auto f = Fields(s.cmd("measurement " + std::to_string(i)));
  if (f.size() != 3 || f[0] != "ok") {
    ADD_FAILURE() << "measurement " << i << ": " << s.cmd("measurement " + std::to_string(i));
    return std::nullopt;
  }
  return Decoded{std::stoi(f[1]), json::parse(Unhex(f[2]))};
}

// The result points into m, so the measurement has to outlive it. The tests therefore keep the
// Decoded in a local variable while they use the pointer.
const json* Process(const json& m, pid_t pid) {
  for (const auto& p : m["processes"]) {
    if (p["pid"] == pid) return &p;
  }
  return nullptr;
}

// A child that spins, so its CPU average is not 0.
struct Spinner {
  // Stays -1 when fork fails. The destructor's check for a positive pid matters because kill(-1,
  // SIGKILL) would signal every process the test may signal.
  pid_t pid = -1;
  Spinner() {
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
      // Reached only when exec fails; it keeps the forked copy from going on to run the tests
      // itself.
      _exit(127);
    }
  }
  ~Spinner() {
    if (pid > 0) {
      // SIGKILL also ends a stopped process, so a test that fails between SIGSTOP and SIGCONT
      // leaves no child behind. The waitpid then reaps the zombie.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct Monitored {
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;
  Monitored(const std::string& config, const std::optional<std::string>& caps, const std::string& interval = "300ms") {
    server = Server::Start();
    if (!server) return;
    // The capabilities are set before the agent starts, so its first connection already finds
    // them. Hex keeps the JSON a single word of the command.
    EXPECT_EQ(server->cmd("caps " + (caps ? Hex(*caps) : std::string("none"))), "ok");
    agent = Agent::Start(*server, dir,
                         Agent::Options().Config(config).Env({"KIVET_TEST_MONITORING_INTERVAL=" + interval}));
  }
  // n is a total since the server started, not a number of further measurements; to wait for new
  // ones, callers add to count().
  bool measurements(int n, int ms = 20000) {
    return server->cmd("wait-greqs save_measurement " + std::to_string(n) + " " + std::to_string(ms)) == "ok";
  }
  int count() { return std::stoi(Fields(server->cmd("greqs save_measurement"))[1]); }
};

TEST(MonitoringE2E, NothingWithoutTheCapabilityOrWhenDisabled) {
  struct Case {
    const char* name;
    std::optional<std::string> caps;
    bool enabled;
  };
  const Case cases[] = {
      {"no put_capabilities", std::nullopt, true},
      {"monitoring version 0", std::string(R"({"MonitoringVersion":0})"), true},
      {"monitoring disabled", std::string(kCaps), false},
  };
  for (const auto& c : cases) {
    Monitored t(c.enabled ? Config() : "[monitoring]\nenabled = false\n", c.caps, "50ms");
    ASSERT_TRUE(t.agent) << c.name;
    ASSERT_EQ(t.server->cmd("wait-regs 1 15000"), "ok") << c.name;
    // Many intervals pass; the agent still answers requests.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(t.server->request("ping", true).ok) << c.name;
    // At the 50ms interval of this test, 500ms leaves room for about ten measurements if
    // monitoring were running by mistake.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(t.count(), 0) << c.name;
  }
}

TEST(MonitoringE2E, MeasurementsDecodeOnTheServer) {
  // Started before the agent, so the first measurement can already sample it and the second can
  // give it a CPU average.
  Spinner spin;
  Monitored t(Config("net_lan = ['lo', '1000']\n"), std::string(kCaps));
  ASSERT_TRUE(t.agent);
  ASSERT_TRUE(t.measurements(2));
  auto first = Measurement(*t.server, 0), second = Measurement(*t.server, 1);
  ASSERT_TRUE(first && second);
  const json& m = first->m;
  EXPECT_EQ(m["client_id"], "");
  EXPECT_EQ(m["net_lan"], json({{"in", 0}, {"out", 0}}));  // a loopback card is excluded
  EXPECT_TRUE(m["net_wan"].is_null());
  // The key is "free_b." followed by the mount point. The root is listed because Config puts its
  // file system type into fs_type_include.
  EXPECT_TRUE(m["mountpoints"].contains("free_b./")) << m["mountpoints"].dump();
  EXPECT_GT(m["mountpoints"]["total_b./"].get<uint64_t>(), 0u);
  EXPECT_GT(m["memory_usage_percent"].get<double>(), 0);
  // A CPU average needs an earlier sample, so the first measurement must leave the field out for
  // each process.
  for (const auto& p : m["processes"]) ASSERT_FALSE(p.contains("cpu_avg_usage_percent")) << p.dump();
  const json* self = Process(m, t.agent->pid());
  ASSERT_TRUE(self);
  EXPECT_NE(self->at("cmdline").get<std::string>().find(KIVET_BINARY), std::string::npos) << self->dump();
  EXPECT_EQ(self->at("state"), "running");
  EXPECT_EQ(self->at("name"), "kivet");
  EXPECT_GT(self->at("rss").get<uint64_t>(), 0u);
  // Highest process id first.
  for (size_t i = 1; i < m["processes"].size(); ++i) {
    ASSERT_GT(m["processes"][i - 1]["pid"].get<int64_t>(), m["processes"][i]["pid"].get<int64_t>());
  }

  const json* spinning = Process(second->m, spin.pid);
  ASSERT_TRUE(spinning);
  EXPECT_GT(spinning->at("cpu_avg_usage_percent").get<double>(), 0);
  EXPECT_EQ(spinning->at("cmdline"), "sh -c while :; do :; done");

  // A stopped process is suspended.
  kill(spin.pid, SIGSTOP);
  int n = t.count();
  ASSERT_TRUE(t.measurements(n + 2));
  // With n measurements stored, the one at index n may have been sampled before the stop took
  // effect, so the next is checked: for n = 4 the test waits for 6 and reads index 5.
  auto later = Measurement(*t.server, n + 1);
  ASSERT_TRUE(later);
  const json* stopped = Process(later->m, spin.pid);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->at("state"), "suspended");
  kill(spin.pid, SIGCONT);
}

TEST(MonitoringE2E, ADisconnectStopsSendingAndAReconnectResumesWithTheCaches) {
  Spinner spin;
  Monitored t(Config(), std::string(kCaps));
  ASSERT_TRUE(t.agent);
  ASSERT_TRUE(t.measurements(1));
  ASSERT_EQ(t.server->cmd("listener down"), "ok");
  ASSERT_TRUE(t.agent->waitLog("Monitoring stopped"));
  // Counted after the agent has logged the stop, as a measurement sent before it would otherwise
  // upset the comparison. The sleep that follows spans five intervals of 300ms.
  int before = t.count();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t.count(), before);
  ASSERT_EQ(t.server->cmd("listener up"), "ok");
  ASSERT_TRUE(t.measurements(before + 1));
  // Indexes 0 to before - 1 were taken by the old connection, so this is the first measurement of
  // the new one.
  auto resumed = Measurement(*t.server, before);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->conn, 2);
  // The process cache carried over: the first measurement of the new connection has averages.
  const json* spinning = Process(resumed->m, spin.pid);
  ASSERT_TRUE(spinning);
  EXPECT_GT(spinning->value("cpu_avg_usage_percent", 0.0), 0);
}

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The newline at the end of the sysfs file ends the number for strtoull.
uint64_t Counter(const std::string& dev, const std::string& name) {
  return std::strtoull(ReadFile("/sys/class/net/" + dev + "/statistics/" + name).c_str(), nullptr, 10);
}

// A veth pair whose far end sits in a namespace of its own.
struct VethPair {
  std::string ns, near, far, farAddr;
  bool ok = false;
  VethPair() {
    // The process id keeps parallel runs apart, and five digits keep the card names within the
    // kernel's 15 characters. Process 123456 gives id 23456, the card kvm23456a and, as 23456 %
    // 250 is 206, the network 10.213.206.
    int id = getpid() % 100000;
    ns = "kivet-mon-" + std::to_string(id);
    near = "kvm" + std::to_string(id) + "a";
    far = "kvm" + std::to_string(id) + "b";
    std::string net = "10.213." + std::to_string(id % 250) + ".";
    farAddr = net + "2";
    // The chain stops at the first command that fails and leaves ok false. The far end has to be
    // moved before "ip -n" can find it in the namespace, and a /30 has just the two host addresses
    // used here.
    ok = Run("ip netns add " + ns) && Run("ip link add " + near + " type veth peer name " + far) &&
         Run("ip link set " + far + " netns " + ns) && Run("ip addr add " + net + "1/30 dev " + near) &&
         Run("ip link set " + near + " up") && Run("ip -n " + ns + " addr add " + farAddr + "/30 dev " + far) &&
         Run("ip -n " + ns + " link set " + far + " up");
  }
  // Runs after a partial setup too, where Run ignores the failures. Deleting the near end removes
  // its peer as well.
  ~VethPair() {
    Run("ip link del " + near);
    Run("ip netns del " + ns);
  }
};

TEST(MonitoringE2E, LanRateOfAVethPair) {
  VethPair veth;
  if (!veth.ok) GTEST_SKIP() << "creating a network namespace with a veth pair is not allowed here (needs root and ip)";
  Monitored t(Config("net_lan = ['" + veth.near + "', '1000']\n"), std::string(kCaps), "1s");
  ASSERT_TRUE(t.agent);
  ASSERT_TRUE(t.measurements(2));
  // The first measurement has no previous sample: 0 for the configured card.
  auto first = Measurement(*t.server, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->m["net_lan"], json({{"in", 0}, {"out", 0}}));
  int start = t.count();
  // The last measurement before the traffic; its timestamp begins the first interval of the sum
  // below.
  auto base = Measurement(*t.server, start - 1);
  ASSERT_TRUE(base);

  // The card's own counter is the reference because headers come on top of the 2000 * 1400 =
  // 2,800,000 payload bytes.
  uint64_t tx0 = Counter(veth.near, "tx_bytes");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Nothing needs to listen on the far side: the socket is not connected, so a port-unreachable
  // reply does not make a later sendto fail.
  to.sin_port = htons(9);
  inet_pton(AF_INET, veth.farAddr.c_str(), &to.sin_addr);
  std::vector<char> datagram(1400, 'x');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(datagram.size()));
  }
  close(fd);
  uint64_t pushed = Counter(veth.near, "tx_bytes") - tx0;
  ASSERT_GT(pushed, 2000u * 1400);

  // The rates times the time between measurements add up to the bytes that went out.
  ASSERT_TRUE(t.measurements(start + 3));
  double sum = 0;
  auto prevTime = ParseRFC3339(base->m["timestamp"].get<std::string>());
  ASSERT_TRUE(prevTime.ok());
  for (int i = start; i < start + 3; ++i) {
    auto d = Measurement(*t.server, i);
    ASSERT_TRUE(d);
    auto ts = ParseRFC3339(d->m["timestamp"].get<std::string>());
    ASSERT_TRUE(ts.ok());
    sum += d->m["net_lan"]["out"].get<double>() * std::chrono::duration<double>(ts.value() - prevTime.value()).count();
    prevTime = ts;
  }
  // The 5% leaves room for rounding and for other small traffic on the link, such as ARP.
  EXPECT_NEAR(sum, double(pushed), double(pushed) * 0.05);
}

}  // namespace
}  // namespace kv::agenttest
