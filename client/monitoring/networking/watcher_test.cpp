/*
 * Checks the watcher's rates and exclusion rules, the handler that picks the two cards, and the
 * /proc/net/dev parser. The fake source hands back what the test last stored in it, and the clock
 * is a plain variable. A rate needs two measurements, so the rate tests store counters, measure,
 * move the clock, store new counters and measure again. Watcher results are mostly compared as
 * whole JSON text, which also catches keys that should be absent.
 */
#include "client/monitoring/networking/watcher.h"

#include <gtest/gtest.h>

namespace kivet::monitoring {
namespace {

using namespace std::chrono_literals;

// Counter rows are written in member order: name, bytes sent, bytes received, packets sent and
// received, then errors in and out, drops in and out. Sent comes first, so {"eth0", 100, 200, ...}
// means 100 out and 200 in.
struct FakeNet : NetSource {
  std::vector<InterfaceStat> ifs;
  std::vector<IOCountersStat> counters;
  kv::Error ifErr, counterErr;
  std::map<std::string, uint64_t> speeds;
  kv::Result<std::vector<InterfaceStat>> Interfaces() override {
    if (ifErr) return ifErr;
    return ifs;
  }
  kv::Result<std::vector<IOCountersStat>> IOCounters() override {
    if (counterErr) return counterErr;
    return counters;
  }
  kv::Result<uint64_t> LinkSpeed(const std::string& name) override {
    auto it = speeds.find(name);
    if (it == speeds.end()) return kv::Error("none");
    return it->second;
  }
};

InterfaceStat iface(const std::string& name, std::vector<std::string> flags = {"up", "broadcast"}) {
  return {1, 1500, name, "", std::move(flags)};
}

// The watcher owns the fake, so net is good only as long as watcher is. The clock lambda holds
// this: moving a fixture would leave the watcher reading the old object's t.
struct NetFixture {
  FakeNet* net;
  std::chrono::steady_clock::time_point t{};
  std::unique_ptr<NetWatcher> watcher;
  explicit NetFixture(NetWatcherConfig cfg = MonitorNetWatcherConfig()) {
    auto n = std::make_unique<FakeNet>();
    net = n.get();
    watcher = std::make_unique<NetWatcher>(cfg, Logger(), std::move(n), [this] { return t; });
  }
  std::string results() {
    auto [m, err] = watcher->Results();
    EXPECT_FALSE(err) << err.text();
    return MarshalJSON(ToJson(m));
  }
};

TEST(NetWatcher, ExcludesByPatternLoopbackNameAndState) {
  struct Case {
    InterfaceStat i;
    bool excluded;
  };
  const Case cases[] = {
      {iface("eth0"), false},
      {iface("vnet3"), true},
      {iface("virbr0"), true},
      {iface("vmnet8"), true},
      {iface("vEthernet (Default Switch)"), true},
      {iface("docker0"), true},
      {iface("myvnet0"), false},  // the patterns anchor themselves
      {iface("lo", {"up", "loopback"}), true},
      {iface("eth1", {"broadcast"}), true},  // down
      {iface("Corp LAN"), true},             // by name, in any case
  };
  auto cfg = MonitorNetWatcherConfig();
  cfg.NetInterfaceExclude = {"corp lan"};
  cfg.NetInterfaceExcludeRegex.push_back("(unclosed");
  NetFixture f(cfg);
  std::vector<InterfaceStat> all;
  for (const auto& c : cases) all.push_back(c.i);
  auto excluded = f.watcher->ExcludedInterfacesByName(all);
  for (const auto& c : cases) EXPECT_EQ(excluded.contains(c.i.Name), c.excluded) << c.i.Name;
  EXPECT_EQ(f.watcher->InterfaceExcludeRegexCompiled().size(), 5u);  // the bad one is left out

  // A name decision holds for the watcher's life; the up state is looked at every time.
  auto again = f.watcher->ExcludedInterfacesByName({iface("lo"), iface("eth1"), iface("eth0", {})});
  // lo stays out though its flags no longer say loopback. eth1 was out only for being down and
  // returns once it is up; eth0 was in and drops out without the up flag.
  EXPECT_EQ(again, (std::set<std::string>{"lo", "eth0"}));
}

TEST(NetWatcher, RatesFromTwoSamples) {
  auto cfg = MonitorNetWatcherConfig();
  cfg.NetMetrics = {"in_B_per_s", "out_B_per_s", "errors_per_s", "dropped_per_s", "total_in_B_per_s",
                    "total_out_B_per_s", "unknown"};
  NetFixture f(cfg);
  f.net->ifs = {iface("eth0"), iface("wlan0"), iface("lo", {"up", "loopback"})};
  f.net->counters = {{"eth0", 1000, 2000, 0, 0, 1, 1, 0, 3}, {"wlan0", 0, 0, 0, 0, 0, 0, 0, 0},
                     {"lo", 0, 0, 0, 0, 0, 0, 0, 0}};
  // The first measurement has nothing to compare with: each per-interface metric is null, even the
  // unknown one, while totals and utilisation are missing.
  EXPECT_EQ(f.results(),
            R"({"dropped_per_s.eth0":null,"dropped_per_s.wlan0":null,"errors_per_s.eth0":null,"errors_per_s.wlan0":null,)"
            R"("in_B_per_s.eth0":null,"in_B_per_s.wlan0":null,"out_B_per_s.eth0":null,"out_B_per_s.wlan0":null,)"
            R"("unknown.eth0":null,"unknown.wlan0":null})");
  f.t += 2s;
  f.net->counters = {{"eth0", 1000 + 3001, 2000 + 1000, 0, 0, 5, 3, 9, 7}, {"wlan0", 500, 0, 0, 0, 0, 0, 0, 0},
                     {"lo", 9999, 9999, 0, 0, 0, 0, 0, 0}, {"eth9", 1, 1, 0, 0, 0, 0, 0, 0}};
  // Over 2 s eth0 sent 3001 / 2 = 1500.5, rounded to 1501, and received 1000 / 2 = 500. Errors are
  // (4 + 2) / 2 = 3; drops are (7 - 3) / 2 = 2, from Dropout alone. Utilisation adds both
  // directions against 1,000,000: wlan0's 250 gives 0.025, rounded to 0.03. eth9 has counters but
  // no interface entry, so it appears nowhere, and the unknown metric is gone once there are
  // rates.
  EXPECT_EQ(f.results(),
            R"({"dropped_per_s.eth0":2,"dropped_per_s.wlan0":0,"errors_per_s.eth0":3,"errors_per_s.wlan0":0,)"
            R"("in_B_per_s.eth0":500,"in_B_per_s.wlan0":0,"net_util_percent.eth0":0.2,"net_util_percent.wlan0":0.03,)"
            R"("out_B_per_s.eth0":1501,"out_B_per_s.wlan0":250,"total_in_B_per_s":500,"total_out_B_per_s":1751})");
}

TEST(NetWatcher, BackwardsCountersDownThenUpAndFailures) {
  NetFixture f;
  f.net->ifs = {iface("eth0")};
  f.net->counters = {{"eth0", 1'000'000, 1'000'000, 0, 0, 0, 0, 0, 0}};
  f.results();
  f.t += 1s;
  // An adapter reset: no rate near 2^64.
  f.net->counters = {{"eth0", 10, 2'000'000, 0, 0, 0, 0, 0, 0}};
  // Sent fell from 1,000,000 to 10, which counts as 0; received rose by 1,000,000 in 1 s, so that
  // direction alone makes 100 %.
  EXPECT_EQ(f.results(), R"({"in_B_per_s.eth0":1000000,"net_util_percent.eth0":100,"out_B_per_s.eth0":0})");
  f.t += 1s;
  f.net->ifs = {iface("eth0", {"broadcast"})};
  f.net->counters = {{"eth0", 110, 2'000'000, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(f.results(), "{}");
  f.t += 1s;
  f.net->ifs = {iface("eth0")};
  f.net->counters = {{"eth0", 210, 2'000'050, 0, 0, 0, 0, 0, 0}};
  // The sample taken while eth0 was down still became the base: in is 2,000,050 - 2,000,000 over 1
  // s = 50. Against the sample before it, the same 50 bytes over 2 s would give 25.
  EXPECT_EQ(f.results(), R"({"in_B_per_s.eth0":50,"net_util_percent.eth0":0.02,"out_B_per_s.eth0":100})");

  f.net->counterErr = kv::Error("denied");
  auto [m, err] = f.watcher->Results();
  // A counter failure still returns a map with null rates beside the error. The fixture's
  // results() expects no error, so the watcher is called directly.
  EXPECT_EQ(err.text(), "Failed to read IOCounters: denied");
  EXPECT_EQ(MarshalJSON(ToJson(m)), R"({"in_B_per_s.eth0":null,"out_B_per_s.eth0":null})");
  f.net->ifErr = kv::Error("no netlink");
  EXPECT_EQ(f.watcher->Results().second.text(), "no netlink");
}

TEST(NetWatcher, UtilisationFromTheLinkSpeed) {
  auto cfg = MonitorNetWatcherConfig();
  cfg.NetInterfaceMaxSpeed = 0;
  NetFixture f(cfg);
  f.net->ifs = {iface("eth0"), iface("eth1")};
  f.net->speeds["eth0"] = 8000;  // 1000 bytes per second
  f.net->counters = {{"eth0", 0, 0, 0, 0, 0, 0, 0, 0}, {"eth1", 0, 0, 0, 0, 0, 0, 0, 0}};
  f.results();
  f.t += 1s;
  f.net->counters = {{"eth0", 100, 150, 0, 0, 0, 0, 0, 0}, {"eth1", 1, 1, 0, 0, 0, 0, 0, 0}};
  // eth0 uses (100 + 150) / 1000 = 25 %. eth1 has no link speed, so it keeps its rates and only
  // net_util_percent is left out.
  EXPECT_EQ(f.results(),
            R"({"in_B_per_s.eth0":150,"in_B_per_s.eth1":1,"net_util_percent.eth0":25,"out_B_per_s.eth0":100,"out_B_per_s.eth1":1})");
}

TEST(NetHandler, CardsFromTheWatcher) {
  struct Case {
    const char* name;
    std::optional<NetworkCard> lan, wan;
    std::string want;  // "lan wan" as in/out or null
  };
  // A configured card for which there is no rate, being unknown or excluded, reads 0/0; null means
  // the card was not configured.
  const Case cases[] = {
      {"no cards", std::nullopt, std::nullopt, "null null"},
      {"lan only", NetworkCard{"eth0", 1000}, std::nullopt, "200/100 null"},
      {"wan only", std::nullopt, NetworkCard{"eth0", 1000}, "null 200/100"},
      {"missing card", NetworkCard{"nope", 1000}, NetworkCard{"eth0", 1000}, "0/0 200/100"},
      {"excluded card", NetworkCard{"docker0", 1000}, std::nullopt, "0/0 null"},
  };
  for (const auto& c : cases) {
    MonitoringConfig mc;
    mc.LanCard = c.lan;
    mc.WanCard = c.wan;
    auto n = std::make_unique<FakeNet>();
    // Without cards n is not moved from and still owns the fake; otherwise the watcher inside h
    // does. Either way net stays valid for the whole round.
    auto* net = n.get();
    std::chrono::steady_clock::time_point t{};
    std::unique_ptr<NetWatcher> w;
    if (c.lan || c.wan) w = std::make_unique<NetWatcher>(MonitorNetWatcherConfig(), Logger(), std::move(n), [&t] { return t; });
    NetHandler h(mc, std::move(w));
    net->ifs = {iface("eth0"), iface("docker0")};
    net->counters = {{"eth0", 0, 0, 0, 0, 0, 0, 0, 0}, {"docker0", 0, 0, 0, 0, 0, 0, 0, 0}};
    auto first = h.GetNets();
    ASSERT_TRUE(first.ok());
    if (first->lan) {
      EXPECT_EQ(first->lan->In + first->lan->Out, 0u) << c.name;
    }
    t += 1s;
    net->counters = {{"eth0", 100, 200, 0, 0, 0, 0, 0, 0}, {"docker0", 9, 9, 0, 0, 0, 0, 0, 0}};
    auto nets = h.GetNets();
    ASSERT_TRUE(nets.ok());
    auto show = [](const std::optional<NetBytes>& b) {
      return b ? std::to_string(b->In) + "/" + std::to_string(b->Out) : std::string("null");
    };
    EXPECT_EQ(show(nets->lan) + " " + show(nets->wan), c.want) << c.name;
  }
}

TEST(NetWatcher, ParsesProcNetDev) {
  // Eight receive columns come before transmit, so eth0's sent bytes are the ninth number, 4000.
  // Its 9,000,000,000 received bytes do not fit in 32 bits. The two header lines must give no
  // entry.
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:  123456     100    0    0    0     0          0         0   123456     100    0    0    0     0       0          0\n"
      "  eth0: 9000000000 7000 1 2 0 0 0 5 4000 3000 3 4 0 0 0 0\n";
  auto c = ParseNetDev(text);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].Name, "eth0");
  EXPECT_EQ(c[1].BytesRecv, 9000000000u);
  EXPECT_EQ(c[1].PacketsRecv, 7000u);
  EXPECT_EQ(c[1].Errin, 1u);
  EXPECT_EQ(c[1].Dropin, 2u);
  EXPECT_EQ(c[1].BytesSent, 4000u);
  EXPECT_EQ(c[1].PacketsSent, 3000u);
  EXPECT_EQ(c[1].Errout, 3u);
  EXPECT_EQ(c[1].Dropout, 4u);
}

}  // namespace
}  // namespace kivet::monitoring
