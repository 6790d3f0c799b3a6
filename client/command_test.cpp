#include "client/command.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kivet {
namespace {

CommandsConfig defaults() {
  CommandsConfig c;
  c.Enabled = true;
  c.SendBackLimit = 4194304;
  c.Allow = std::vector<std::string>{"^/usr/bin/.*", "^/usr/local/bin/.*", "^C:\\\\Windows\\\\System32\\\\.*"};
  c.Deny = std::vector<std::string>{"(\\||<|>|;|,|\\n|&)"};
  c.Order = std::vector<std::string>{"allow", "deny"};
  return c;
}

TEST(ParseRemoteCommands, Messages) {
  struct Case {
    std::string name;
    void (*edit)(CommandsConfig&);
    std::string want;
  } cases[] = {
      {"defaults", [](CommandsConfig&) {}, ""},
      {"zero limit", [](CommandsConfig& c) { c.SendBackLimit = 0; }, ""},
      {"deny first", [](CommandsConfig& c) { c.Order = std::vector<std::string>{"deny", "allow"}; }, ""},
      {"no lists", [](CommandsConfig& c) { c.Allow.reset(); c.Deny.reset(); }, ""},
      {"negative limit", [](CommandsConfig& c) { c.SendBackLimit = -1; },
       "remote commands: send back limit can not be negative: -1"},
      {"bad allow", [](CommandsConfig& c) { c.Allow->push_back("(a"); },
       "remote commands: allow regexp: invalid regular expression \"(a\": missing ): (a"},
      {"bad deny", [](CommandsConfig& c) { c.Deny = std::vector<std::string>{"ok", "a**"}; },
       "remote commands: deny regexp: invalid regular expression \"a**\": bad repetition operator: **"},
      {"bad order", [](CommandsConfig& c) { c.Order = std::vector<std::string>{"allow", "allow"}; },
       "remote commands: invalid order: [allow allow]"},
      {"short order", [](CommandsConfig& c) { c.Order = std::vector<std::string>{"deny"}; },
       "remote commands: invalid order: [deny]"},
      {"no order", [](CommandsConfig& c) { c.Order.reset(); }, "remote commands: invalid order: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandsConfig cfg = defaults();
    c.edit(cfg);
    EXPECT_EQ(ParseRemoteCommands(cfg).text(), c.want);
  }
}

TEST(ParseRemoteCommands, CompilesInOrder) {
  CommandsConfig cfg = defaults();
  ASSERT_TRUE(ParseRemoteCommands(cfg).ok());
  ASSERT_EQ(cfg.AllowRegexp.size(), 3u);
  ASSERT_EQ(cfg.DenyRegexp.size(), 1u);
  EXPECT_EQ(cfg.AllowRegexp[2]->pattern(), "^C:\\\\Windows\\\\System32\\\\.*");
  EXPECT_TRUE(RE2::PartialMatch("C:\\Windows\\System32\\ipconfig.exe", *cfg.AllowRegexp[2]));
  EXPECT_TRUE(RE2::PartialMatch("ls | wc", *cfg.DenyRegexp[0]));
  EXPECT_FALSE(RE2::PartialMatch("/usr/bin/ls -la", *cfg.DenyRegexp[0]));
}

}  // namespace
}  // namespace kivet
