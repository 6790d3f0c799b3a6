/*
 * Runs a table of settings through the validation and checks the raised interval, the decoded
 * cards and the error text.
 */
#include "client/monitoring/config.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

using namespace std::chrono_literals;

TEST(ParseAndValidateMonitoring, IntervalAndCards) {
  struct Case {
    std::string name;
    kv::Duration interval, want;
    StringList lan, wan;
    std::string err;
  } cases[] = {
      {"raised", 10s, 60s, std::nullopt, std::nullopt, ""},
      {"kept", 90s, 90s, std::nullopt, std::nullopt, ""},
      {"exact", 60s, 60s, std::vector<std::string>{}, std::vector<std::string>{}, ""},
      {"lan only", 60s, 60s, std::vector<std::string>{"eth0", "1000"}, std::nullopt, ""},
      {"both", 60s, 60s, std::vector<std::string>{"eth0", "1000"}, std::vector<std::string>{"wan", "10"}, ""},
      {"bad wan", 60s, 60s, std::nullopt, std::vector<std::string>{"wan", "0"}, "network card max speed low: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitoringConfig m;
    m.Interval = c.interval;
    m.NetLan = c.lan;
    m.NetWan = c.wan;
    EXPECT_EQ(ParseAndValidateMonitoring(m).text(), c.err);
    // A row that expects an error ends here; what the settings hold after a failure is left
    // unchecked.
    if (!c.err.empty()) continue;
    EXPECT_EQ(m.Interval, c.want);
    // A card is expected only for a list with items: the rows with an unset list and the "exact"
    // row with an empty one both leave it unset.
    EXPECT_EQ(m.LanCard.has_value(), !Items(c.lan).empty());
    EXPECT_EQ(m.WanCard.has_value(), !Items(c.wan).empty());
    if (m.LanCard) {
      EXPECT_EQ(m.LanCard->Name, "eth0");
    }
  }
}

}  // namespace
}  // namespace kivet
