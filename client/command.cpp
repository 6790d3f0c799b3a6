#include "client/command.h"

#include <re2/re2.h>

#include "lib/base/format.h"

namespace kivet {
namespace {

kv::Error compileAll(const StringList& patterns, std::vector<std::shared_ptr<const re2::RE2>>& out) {
  out.clear();
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : Items(patterns)) {
    auto re = std::make_shared<const re2::RE2>(p, opts);
    if (!re->ok()) return kv::Errorf("invalid regular expression %q: %v", p, re->error());
    out.push_back(std::move(re));
  }
  return {};
}

std::string listText(const StringList& l) {
  std::string s = "[";
  for (const auto& item : Items(l)) s += (s.size() > 1 ? " " : "") + item;
  return s + "]";
}

kv::Error check(CommandsConfig& c) {
  if (c.SendBackLimit < 0) return kv::Errorf("send back limit can not be negative: %d", c.SendBackLimit);
  if (auto err = compileAll(c.Allow, c.AllowRegexp)) return err.wrap("allow regexp");
  if (auto err = compileAll(c.Deny, c.DenyRegexp)) return err.wrap("deny regexp");
  const auto& order = Items(c.Order);
  bool ok = order.size() == 2 && ((order[0] == "allow" && order[1] == "deny") ||
                                  (order[0] == "deny" && order[1] == "allow"));
  if (!ok) return kv::Errorf("invalid order: %v", listText(c.Order));
  return {};
}

}  // namespace

kv::Error ParseRemoteCommands(CommandsConfig& config) { return check(config).wrap("remote commands"); }

}  // namespace kivet
