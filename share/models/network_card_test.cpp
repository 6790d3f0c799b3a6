/*
 * Runs DecodeCard over a table of settings: a row with an error text must fail with exactly that
 * text, and a row without one must yield the given name and speed.
 */
#include "share/models/network_card.h"

#include <gtest/gtest.h>

namespace kivet {
namespace {

// The rows of twenty nines and of 0 differ in kind: the first exceeds int64_t and is illegal,
// while 0 and -3 parse and then fail the lower bound.
TEST(DecodeCard, Checks) {
  struct Case {
    std::vector<std::string> in;
    std::string err, name;
    uint64_t speed;
  } cases[] = {
      {{"Ethernet 2", "1000"}, "", "Ethernet 2", 1000},
      {{"eth0", "+5"}, "", "eth0", 5},
      {{"eth0"}, "network card description illegal", "", 0},
      {{"eth0", "1000", "x"}, "network card description illegal", "", 0},
      {{}, "network card description illegal", "", 0},
      {{"", "1000"}, "network card device name missing", "", 0},
      {{"eth0", ""}, "network card max speed missing", "", 0},
      {{"eth0", "fast"}, "network card max speed illegal: fast", "", 0},
      {{"eth0", "10.5"}, "network card max speed illegal: 10.5", "", 0},
      {{"eth0", "99999999999999999999"}, "network card max speed illegal: 99999999999999999999", "", 0},
      {{"eth0", "0"}, "network card max speed low: 0", "", 0},
      {{"eth0", "-3"}, "network card max speed low: -3", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto card = DecodeCard(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(card.ok());
      EXPECT_EQ(card.error().text(), c.err);
      // A refused setting has no card to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(card.ok()) << card.error().text();
    EXPECT_EQ(card->Name, c.name);
    EXPECT_EQ(card->MaxSpeed, c.speed);
  }
}

}  // namespace
}  // namespace kivet
