/*
 * Table-driven tests that follow a command policy from its configured strings to a verdict, plus
 * the text reported when a command fails. ParseRemoteCommands validates a CommandsConfig and fills
 * its compiled allow and deny lists. The policy helper runs that step first, so the isAllowed and
 * matchRegexp tests work on compiled expressions. The last test covers how buildErrText joins a
 * wait error with buffer overflows.
 */
#include "client/command.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kivet {
namespace {

CommandsConfig defaults() {
  CommandsConfig c;
  c.Enabled = true;
  c.SendBackLimit = 4194304;
  // Four backslashes in the source give two in the string, which the regular expression reads as
  // one literal backslash, so the last entry matches paths such as
  // C:\Windows\System32\ipconfig.exe.
  c.Allow = std::vector<std::string>{"^/usr/bin/.*", "^/usr/local/bin/.*", "^C:\\\\Windows\\\\System32\\\\.*"};
  // The pattern is unanchored, so a single pipe, redirect, semicolon, comma, newline or ampersand
  // anywhere in the command is a match.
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
  // Each case edits a fresh default record, so one case's change can't reach the next. An empty
  // expected text means that validation succeeded.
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
  // The sizes are asserted first because the index accesses below would be undefined on shorter
  // lists.
  ASSERT_EQ(cfg.AllowRegexp.size(), 3u);
  ASSERT_EQ(cfg.DenyRegexp.size(), 1u);
  EXPECT_EQ(cfg.AllowRegexp[2]->pattern(), "^C:\\\\Windows\\\\System32\\\\.*");
  EXPECT_TRUE(RE2::PartialMatch("C:\\Windows\\System32\\ipconfig.exe", *cfg.AllowRegexp[2]));
  EXPECT_TRUE(RE2::PartialMatch("ls | wc", *cfg.DenyRegexp[0]));
  EXPECT_FALSE(RE2::PartialMatch("/usr/bin/ls -la", *cfg.DenyRegexp[0]));
}

// Compiled lists with the given order, as validation leaves them.
CommandsConfig policy(std::vector<std::string> allow, std::vector<std::string> deny, std::vector<std::string> order) {
  CommandsConfig c;
  c.Allow = std::move(allow);
  c.Deny = std::move(deny);
  c.Order = std::vector<std::string>{"allow", "deny"};
  // The lists have to be compiled under an order that validation accepts, so the requested one is
  // put in afterwards. EXPECT is used because ASSERT returns from the function without a value,
  // which won't compile in one that returns a CommandsConfig.
  EXPECT_TRUE(ParseRemoteCommands(c).ok());
  c.Order = std::move(order);  // validation refuses other orders; isAllowed must still say no
  return c;
}

// Under "allow, deny" a command needs an allow match and no deny match, so one that matches
// neither list is refused. Under "deny, allow" only a command that matches deny and not allow is
// refused. With "^ls" allowed and ";" denied, "ls; rm x" matches both lists: the first order
// refuses it and the second lets it run.
TEST(IsAllowed, PolicyUnderBothOrders) {
  const std::vector<std::string> allowDeny{"allow", "deny"}, denyAllow{"deny", "allow"};
  struct Case {
    std::string name;
    CommandsConfig cfg;
    std::string command;
    bool want;
  } cases[] = {
      {"allow,deny: empty lists refuse", policy({}, {}, allowDeny), "ls", false},
      {"allow,deny: allowed only", policy({"^ls"}, {";"}, allowDeny), "ls -la", true},
      {"allow,deny: both match", policy({"^ls"}, {";"}, allowDeny), "ls; rm x", false},
      {"allow,deny: neither", policy({"^ls"}, {";"}, allowDeny), "cat x", false},
      {"deny,allow: empty lists allow", policy({}, {}, denyAllow), "anything at all", true},
      {"deny,allow: both match", policy({"^ls"}, {";"}, denyAllow), "ls; rm x", true},
      {"deny,allow: denied only", policy({"^ls"}, {";"}, denyAllow), "cat; x", false},
      {"deny,allow: neither", policy({"^ls"}, {";"}, denyAllow), "cat x", true},
      {"unanchored rm inside a word", policy({"rm"}, {}, allowDeny), "/usr/bin/firmware-update", true},
      {"anchored rm, other command", policy({"^rm$"}, {}, allowDeny), "rm -rf /", false},
      {"anchored rm, exactly rm", policy({"^rm$"}, {}, allowDeny), "rm", true},
      {"unknown order", policy({".*"}, {}, {"allow", "allow"}), "ls", false},
      {"no order", policy({".*"}, {}, {}), "ls", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAllowed(c.command, c.cfg), c.want);
  }
}

TEST(MatchRegexp, AnyExpressionAnywhere) {
  CommandsConfig c = policy({"^a$", "b", "c$"}, {}, {"allow", "deny"});
  EXPECT_FALSE(matchRegexp("anything", {}));
  EXPECT_TRUE(matchRegexp("a", c.AllowRegexp));
  EXPECT_TRUE(matchRegexp("xxbxx", c.AllowRegexp));
  EXPECT_TRUE(matchRegexp("xc", c.AllowRegexp));
  // "aa cx" fails all three: "^a$" needs the whole text to be "a", there is no "b", and the "c"
  // isn't at the end.
  EXPECT_FALSE(matchRegexp("aa cx", c.AllowRegexp));
}

TEST(BuildErrText, PartsInOrderJoinedByComma) {
  // Fills a buffer with the given capacity. The result of Write is dropped because some cases
  // overflow on purpose, and the overflow is then judged through buildErrText.
  auto filled = [](size_t cap, std::string_view data) {
    auto b = std::make_unique<CapacityBuffer>(cap);
    (void)b->Write(data);
    return b;
  };
  const std::string outOverflow = "overflow of stdOut buffer: maximum send_back_limit of 10 bytes exceeded";
  const std::string errOverflow = "overflow of stdErr buffer: maximum send_back_limit of 4 bytes exceeded";
  struct Case {
    std::string name;
    kv::Error wait;
    std::string out, err;
    std::string want;
  } cases[] = {
      {"clean", {}, "0123456789", "", ""},
      {"exit only", kv::Error("exit status 3"), "", "", "exit status 3"},
      {"stdout overflow only", {}, "0123456789ABCDE", "", outOverflow},
      {"stderr overflow only", {}, "", "12345", errOverflow},
      {"all three", kv::Error("exit status 1"), "0123456789ABCDE", "12345",
       "exit status 1, " + outOverflow + ", " + errOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten bytes exactly fill the stdout buffer and report nothing, while fifteen overflow it. The
    // different limits, 10 and 4, show that each message quotes its own buffer's limit.
    auto out = filled(10, c.out), err = filled(4, c.err);
    EXPECT_EQ(buildErrText(c.wait, *out, *err), c.want);
  }
}

}  // namespace
}  // namespace kivet
