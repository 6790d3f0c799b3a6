/*
 * Turns running interface counters into rates per second by comparing each reading with the one
 * before, then picks out the figures of the LAN and WAN cards. GetNets calls Results, which lists
 * the interfaces, works out the excluded names and has counters fill a map keyed by metric and
 * interface name. The watcher keeps the previous reading and its time, so the first reading gives
 * nulls and later rates cover the time since the last good one. Nothing here locks, so calls on
 * one watcher must not overlap.
 */
#include "client/monitoring/networking/watcher.h"

#include <re2/re2.h>

#include <algorithm>

#include "client/system/text.h"
#include "lib/base/format.h"

namespace kivet::monitoring {
namespace {

bool hasFlag(const InterfaceStat& i, std::string_view flag) {
  return std::find(i.Flags.begin(), i.Flags.end(), flag) != i.Flags.end();
}

// Compares byte by byte, so only single-byte letters fold. The cast is needed because tolower is
// undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A counter lower than before (an adapter reset or a wrap) gives no rate for that sample rather
// than one near 2^64.
uint64_t diff(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

// Adding 0.5 rounds to the nearest whole number: 10 bytes in 4 s are 2.5, which gives 3. seconds
// must be above zero.
uint64_t rate(uint64_t d, double seconds) { return static_cast<uint64_t>(double(d) / seconds + 0.5); }

}  // namespace

NetWatcherConfig MonitorNetWatcherConfig() {
  NetWatcherConfig c;
  // The patterns are anchored at the start only by their ^, since they are applied as partial
  // matches: docker0 is excluded, mydocker is not.
  c.NetInterfaceExcludeRegex = {"^vnet(.*)$", "^virbr(.*)$", "^vmnet(.*)$", "^vEthernet(.*)$", "^docker(.*)$"};
  c.NetInterfaceExcludeDisconnected = true;
  c.NetInterfaceExcludeLoopback = true;
  c.NetMetrics = {"in_B_per_s", "out_B_per_s"};
  // Compared with bytes per second in counters. As it is not zero, the source is never asked for a
  // link speed under this configuration.
  c.NetInterfaceMaxSpeed = 1000000;
  return c;
}

NetWatcher::NetWatcher(NetWatcherConfig config, Logger logger, std::unique_ptr<NetSource> source, SteadyNow now)
    : config_(std::move(config)), logger_(std::move(logger)), source_(std::move(source)), now_(std::move(now)) {}

NetWatcher::~NetWatcher() = default;

const std::vector<std::shared_ptr<re2::RE2>>& NetWatcher::InterfaceExcludeRegexCompiled() {
  if (!netInterfaceExcludeRegexCompiled_.empty()) return netInterfaceExcludeRegexCompiled_;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : config_.NetInterfaceExcludeRegex) {
    auto re = std::make_shared<re2::RE2>(p, opts);
    // A pattern that does not compile is logged and left out; the others still apply.
    if (!re->ok()) {
      logger_.Errorf("[NET] net_interface_exclude_regex regexp '%s' compile error: %s", p, re->error());
      continue;
    }
    netInterfaceExcludeRegexCompiled_.push_back(std::move(re));
  }
  return netInterfaceExcludeRegexCompiled_;
}

std::set<std::string> NetWatcher::ExcludedInterfacesByName(const std::vector<InterfaceStat>& interfaces) {
  std::set<std::string> out;
  for (const auto& i : interfaces) {
    // The up state is read afresh each time and stays out of the cache, because a link can come
    // and go. The cached verdict rests on the name, the loopback flag and the configuration.
    bool down = config_.NetInterfaceExcludeDisconnected && !hasFlag(i, "up");
    auto cached = constantlyExcludedInterfaceCache_.find(i.Name);
    bool constant;
    if (cached != constantlyExcludedInterfaceCache_.end()) {
      constant = cached->second;
    } else {
      constant = config_.NetInterfaceExcludeLoopback && hasFlag(i, "loopback");
      for (const auto& name : config_.NetInterfaceExclude) constant = constant || equalFold(name, i.Name);
      if (!constant) {
        for (const auto& re : InterfaceExcludeRegexCompiled()) {
          if (RE2::PartialMatch(i.Name, *re)) {
            constant = true;
            break;
          }
        }
      }
      constantlyExcludedInterfaceCache_[i.Name] = constant;
    }
    if (constant || down) {
      logger_.Debugf("[NET] interface excluded: %s", i.Name);
      out.insert(i.Name);
    }
  }
  return out;
}

kv::Error NetWatcher::counters(MeasurementsMap& out, const std::vector<InterfaceStat>& interfaces,
                               const std::set<std::string>& excluded) {
  // Gives each included interface its keys with null, so that no rate yet looks different from a
  // rate of 0. Totals belong to no single interface and are skipped.
  auto nulls = [&] {
    for (const auto& i : interfaces) {
      if (excluded.contains(i.Name)) continue;
      for (const auto& m : config_.NetMetrics) {
        if (!m.starts_with("total")) out[m + "." + i.Name] = nullptr;
      }
    }
  };
  auto records = source_->IOCounters();
  // A failed reading leaves the stored one alone, so the next good reading is measured over the
  // longer gap.
  if (!records) {
    nulls();
    return kv::Errorf("Failed to read IOCounters: %s", records.error());
  }
  auto now = now_();
  if (!lastIOCounters_) {
    logger_.Debugf("[NET] IO stat is available starting from 2nd check");
    nulls();
    lastIOCounters_ = std::move(records.value());
    lastIOCountersAt_ = now;
    return {};
  }
  double seconds = std::chrono::duration<double>(now - lastIOCountersAt_).count();
  // Guards the divisions below when the clock has not moved between two readings.
  if (seconds <= 0) seconds = 1e-9;
  uint64_t totalIn = 0, totalOut = 0;
  for (const auto& r : records.value()) {
    if (excluded.contains(r.Name)) continue;
    auto prev = std::find_if(lastIOCounters_->begin(), lastIOCounters_->end(),
                             [&](const IOCountersStat& p) { return p.Name == r.Name; });
    // An interface that appeared since the last reading has nothing to compare with and gets no
    // keys this time. The new list is stored whole at the end, so it has a rate from the next
    // reading on.
    if (prev == lastIOCounters_->end()) {
      logger_.Errorf("[NET] Previous IOCounters stat not found: %s", r.Name);
      continue;
    }
    uint64_t in = diff(r.BytesRecv, prev->BytesRecv), sent = diff(r.BytesSent, prev->BytesSent);
    for (const auto& m : config_.NetMetrics) {
      std::string key = m + "." + r.Name;
      if (m == "in_B_per_s") {
        // For example, a counter going from 1000 to 4000 within 2 s gives 1500.
        out[key] = rate(in, seconds);
        // The total sums bytes, not rounded rates, and is divided once after the loop, so rounding
        // errors do not add up.
        totalIn += in;
      } else if (m == "out_B_per_s") {
        out[key] = rate(sent, seconds);
        totalOut += sent;
      } else if (m == "errors_per_s") {
        out[key] = rate(diff(r.Errin, prev->Errin) + diff(r.Errout, prev->Errout), seconds);
      } else if (m == "dropped_per_s") {
        out[key] = rate(diff(r.Dropout, prev->Dropout), seconds);
      }
    }
    double combined = double(in + sent) / seconds;
    double max = double(config_.NetInterfaceMaxSpeed);
    if (config_.NetInterfaceMaxSpeed == 0) {
      auto speed = source_->LinkSpeed(r.Name);
      if (!speed || speed.value() == 0) {
        logger_.Debugf("[NET] cannot get max available link speed for %s. Skipping net_util_percent metric...", r.Name);
        // Only the utilisation is skipped; the rates written above stay in the map.
        continue;
      }
      // The link speed is in bits and the counters are in bytes: 1000000000 bits per second are
      // 125000000 bytes per second.
      max = double(speed.value()) / 8;
    }
    // Taking the larger value keeps the result at 100 or below. With a maximum of 1000000, a
    // combined 250000 gives 25, and 2000000 gives 100 rather than 200.
    double denom = std::max(max, combined);
    out["net_util_percent." + r.Name] = FloatJson(denom > 0 ? Round2(combined / denom * 100) : 0);
  }
  for (const auto& m : config_.NetMetrics) {
    if (m == "total_in_B_per_s") out[m] = rate(totalIn, seconds);
    else if (m == "total_out_B_per_s") out[m] = rate(totalOut, seconds);
  }
  // Must come after the loop, which still looks up the old values in the list replaced here.
  lastIOCounters_ = std::move(records.value());
  lastIOCountersAt_ = now;
  return {};
}

std::pair<MeasurementsMap, kv::Error> NetWatcher::Results() {
  MeasurementsMap out;
  auto interfaces = source_->Interfaces();
  if (!interfaces) {
    logger_.Errorf("[NET] Failed to read interfaces: %s", interfaces.error());
    return {out, interfaces.error()};
  }
  auto excluded = ExcludedInterfacesByName(interfaces.value());
  if (auto err = counters(out, interfaces.value(), excluded)) {
    logger_.Errorf("[NET] Failed to collect counters: %s", err);
    return {out, err};
  }
  return {out, {}};
}

NetHandler::NetHandler(const MonitoringConfig& config, std::unique_ptr<NetWatcher> watcher)
    : lan_(config.LanCard), wan_(config.WanCard), watcher_(std::move(watcher)) {}

kv::Result<NetHandler::Nets> NetHandler::GetNets() {
  Nets nets;
  // No watcher means that no card is configured; both rates stay absent and this is not an error.
  if (!watcher_) return nets;
  auto [m, err] = watcher_->Results();
  if (err) return err;
  auto read = [&m](const NetworkCard& card) {
    NetBytes b;
    auto get = [&](const std::string& key) -> uint64_t {
      auto it = m.find(key);
      // A missing key and a null both read as 0. A configured card therefore reports 0 on the
      // first reading, and also when it is excluded or its name does not match exactly.
      return it != m.end() && it->second.is_number_integer() ? it->second.get<uint64_t>() : 0;
    };
    b.In = get("in_B_per_s." + card.Name);
    b.Out = get("out_B_per_s." + card.Name);
    return b;
  };
  if (lan_) nets.lan = read(*lan_);
  if (wan_) nets.wan = read(*wan_);
  return nets;
}

std::vector<IOCountersStat> ParseNetDev(std::string_view text) {
  std::vector<IOCountersStat> out;
  system::ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    // The two heading lines of /proc/net/dev have no colon and drop out here.
    if (colon == std::string_view::npos) return;
    // The line is cut at the colon before it is split into fields, because a counter may follow
    // the colon without a space, as in lo:1234.
    auto f = system::Fields(line.substr(colon + 1));
    // A full line has eight receive columns followed by eight transmit columns, which is why the
    // sent bytes are at index 8. Checking the count here keeps the fixed indexes below in range.
    if (f.size() < 16) return;
    auto n = [&](size_t i) {
      uint64_t v = 0;
      // A field that is not a number leaves v at 0.
      std::from_chars(f[i].data(), f[i].data() + f[i].size(), v);
      return v;
    };
    IOCountersStat c;
    c.Name = std::string(system::TrimSpace(line.substr(0, colon)));
    c.BytesRecv = n(0), c.PacketsRecv = n(1), c.Errin = n(2), c.Dropin = n(3);
    c.BytesSent = n(8), c.PacketsSent = n(9), c.Errout = n(10), c.Dropout = n(11);
    out.push_back(std::move(c));
  });
  return out;
}

}  // namespace kivet::monitoring
