/*
 * Runs QueryWindowsUpdates against scripted objects and checks both the status and the release of
 * every reference. FakeAutomation builds the tree of session, searcher, result, updates and
 * categories on demand, each object answering from a table of lambdas. All of them share one
 * Script, which numbers the calls, can make one of them fail and counts the live objects. It is
 * held by reference and must outlive them, so tests declare it first.
 */
#include "client/updates/automation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace kivet::automation {
namespace {

// Scripted automation objects: each object answers its names from a table; every call counts,
// and the call numbered failAt fails. live counts references not yet released.
struct Script {
  int calls = 0;
  int failAt = -1;
  int live = 0;
  std::vector<std::string> released;  // names of released objects, in order
  // The number is compared before it is raised, so failAt 0 fails the first call, and the default
  // of -1 fails none.
  bool fail() { return calls++ == failAt; }
};

class FakeObject;
using Member = std::function<Value(Script&, const std::vector<Value>&)>;

// Construction and destruction keep the live count, so a reference that is leaked shows up as a
// count above 0.
class FakeObject : public Object {
 public:
  FakeObject(Script& s, std::string name, std::map<std::string, Member> members)
      : s_(s), name_(std::move(name)), members_(std::move(members)) {
    s_.live++;
  }
  ~FakeObject() override {
    s_.live--;
    s_.released.push_back(name_);
  }
  kv::Result<Value> Call(const std::string& method, std::vector<Value> args) override {
    return invoke("call " + method, args);
  }
  kv::Result<Value> Get(const std::string& property, std::vector<Value> args) override {
    return invoke("get " + property, args);
  }

 private:
  kv::Result<Value> invoke(const std::string& key, const std::vector<Value>& args) {
    // Comes before the lookup, so a call takes a number even when its name is unknown.
    if (s_.fail()) return kv::Error("Exception occurred. (" + name_ + " " + key + ")");
    auto it = members_.find(key);
    // A name absent from the table is an error of its own, so a misspelt property in the query
    // fails the test instead of reading as empty.
    if (it == members_.end()) return kv::Error("Unknown name. (" + name_ + " " + key + ")");
    return it->second(s_, args);
  }
  Script& s_;
  std::string name_;
  std::map<std::string, Member> members_;
};

// The object lives as long as the Value, or as the pointer taken out of it with object().
Value obj(Script& s, std::string name, std::map<std::string, Member> members) {
  return Value{std::unique_ptr<Object>(std::make_unique<FakeObject>(s, std::move(name), std::move(members)))};
}

// A collection of n items made by item(i).
Value collection(Script& s, std::string name, int64_t n, std::function<Value(Script&, int64_t)> item) {
  // Each "item" call makes a new object, so every visit adds a reference that has to be released.
  // at(0) throws if the caller passes no index.
  return obj(s, name,
             {{"get Count", [n](Script&, const std::vector<Value>&) { return Value{n}; }},
              {"get item", [item](Script& sc, const std::vector<Value>& a) { return item(sc, a.at(0).number()); }}});
}

struct Update {
  std::string title;
  std::variant<std::monostate, int64_t, std::string> description;  // not always text
  bool reboot;
  std::vector<std::string> categories;
};

class FakeAutomation : public Automation {
 public:
  FakeAutomation(Script& s, std::vector<Update> updates, bool reboot) : s_(s), updates_(std::move(updates)), reboot_(reboot) {}
  kv::Result<std::unique_ptr<Object>> Create(const std::string& progID) override {
    // Creating an object counts as a call too, with an error text of its own that the failure test
    // has to accept.
    if (s_.fail()) return kv::Error("Class not registered");
    if (progID == "Microsoft.Update.SystemInfo") {
      bool r = reboot_;
      return obj(s_, "SystemInfo", {{"get RebootRequired", [r](Script&, const std::vector<Value>&) { return Value{r}; }}})
          .object();
    }
    if (progID != "Microsoft.Update.Session") return kv::Error("Invalid class string");
    // The lambdas reach the updates through this pointer, so the FakeAutomation must outlive every
    // object it made.
    auto* updates = &updates_;
    // The members are built from the inside out, because each lambda captures the one that the
    // next call will need: the updates first, then the search, then the searcher.
    Member updatesOf = [updates](Script& s, const std::vector<Value>&) {
      return collection(s, "Updates", static_cast<int64_t>(updates->size()), [updates](Script& sc, int64_t i) {
        const Update& u = (*updates)[i];
        std::map<std::string, Member> m;
        m["get Title"] = [t = u.title](Script&, const std::vector<Value>&) { return Value{t}; };
        // Refers to the element inside updates_, which stays put because the vector is not changed
        // after construction.
        m["get Description"] = [&u](Script&, const std::vector<Value>&) {
          if (auto* t = std::get_if<std::string>(&u.description)) return Value{*t};
          if (auto* n = std::get_if<int64_t>(&u.description)) return Value{*n};
          return Value{};
        };
        m["get RebootRequired"] = [r = u.reboot](Script&, const std::vector<Value>&) { return Value{r}; };
        m["get Categories"] = [cats = u.categories](Script& s2, const std::vector<Value>&) {
          return collection(s2, "Categories", static_cast<int64_t>(cats.size()), [cats](Script& s3, int64_t k) {
            return obj(s3, "Category",
                       {{"get Name", [n = cats[k]](Script&, const std::vector<Value>&) { return Value{n}; }}});
          });
        };
        return obj(sc, "Update", std::move(m));
      });
    };
    Member search = [updatesOf](Script& s, const std::vector<Value>& a) {
      // The criterion is checked inside the fake, since the result of the query does not show it.
      EXPECT_EQ(a.at(0).text(), kSearchCriterion);
      return obj(s, "SearchResult", {{"get Updates", updatesOf}});
    };
    Member searcher = [search](Script& s, const std::vector<Value>&) {
      return obj(s, "Searcher", {{"call Search", search}});
    };
    return obj(s_, "Session", {{"call CreateUpdateSearcher", searcher}}).object();
  }

 private:
  Script& s_;
  std::vector<Update> updates_;
  bool reboot_;
};

// Two of the three are security updates, the third by its second category. The descriptions are a
// text, a number and nothing, so that the empty text is exercised in both ways.
std::vector<Update> Sample() {
  return {
      {"Cumulative Update", std::string("Fixes"), true, {"Security Updates", "Windows 11"}},
      {"Defender definitions", int64_t{7}, false, {"Definition Updates"}},
      {"Security rollup", std::monostate{}, false, {"Critical Updates", "Security Updates"}},
  };
}

TEST(QueryWindowsUpdatesTest, WalksUpdatesAndCategories) {
  struct Case {
    const char* name;
    std::vector<Update> updates;
    bool reboot;
    int64_t security;
  } cases[] = {
      {"three, two of them security (one listed twice)", Sample(), true, 2},
      {"none", {}, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    size_t n = c.updates.size();
    FakeAutomation a(s, c.updates, c.reboot);
    auto got = QueryWindowsUpdates(a);
    ASSERT_TRUE(got) << got.error().text();
    // The totals must agree with the list: for the sample, 3 available and 2 of them security.
    EXPECT_EQ(got->UpdatesAvailable, static_cast<int64_t>(n));
    EXPECT_EQ(got->SecurityUpdatesAvailable, c.security);
    EXPECT_EQ(got->RebootPending, c.reboot);
    ASSERT_TRUE(got->UpdateSummaries);
    EXPECT_EQ(got->UpdateSummaries->size(), n);
    // got is still alive at this point, so the status itself must hold no reference to any object.
    EXPECT_EQ(s.live, 0);
  }
  Script s;
  FakeAutomation a(s, Sample(), false);
  auto got = QueryWindowsUpdates(a);
  ASSERT_TRUE(got);
  const auto& u = *got->UpdateSummaries;
  EXPECT_EQ(u[0].Title, "Cumulative Update");
  EXPECT_EQ(u[0].Description, "Fixes");
  EXPECT_TRUE(u[0].RebootRequired);
  EXPECT_TRUE(u[0].IsSecurityUpdate);
  EXPECT_EQ(u[1].Description, "") << "a value that is not text gives the empty text";
  EXPECT_FALSE(u[1].IsSecurityUpdate);
  EXPECT_TRUE(u[2].IsSecurityUpdate);
  // Search result, searcher, session: released in this order before the items are walked.
  ASSERT_GE(s.released.size(), 3u);
  // Only the first three entries are compared, because the items, their categories and the system
  // object are released after them.
  EXPECT_EQ(std::vector<std::string>(s.released.begin(), s.released.begin() + 3),
            (std::vector<std::string>{"SearchResult", "Searcher", "Session"}));
  // The collection outlives even the system object, since QueryWindowsUpdates holds it until it
  // returns.
  EXPECT_EQ(s.released.back(), "Updates");
}

TEST(QueryWindowsUpdatesTest, EveryFailingStepReleasesEverything) {
  // A run without failures tells how many calls there are to break. For the sample it is 35: 5 up
  // to the Count of the updates, then 10, 8 and 10 for the items (6 each and 2 for each category),
  // and 2 for the reboot flag.
  Script probe;
  FakeAutomation all(probe, Sample(), true);
  ASSERT_TRUE(QueryWindowsUpdates(all));
  const int steps = probe.calls;
  // Guards against a walk that ends early, which would leave the loop below with little or nothing
  // to check.
  ASSERT_GT(steps, 20);
  for (int i = 0; i < steps; ++i) {
    SCOPED_TRACE("failing step " + std::to_string(i));
    Script s;
    // A new Script for each round, so exactly one call fails and the live count starts from 0.
    // Steps 0 and 33 are the two Create calls; the others fail inside an object.
    s.failAt = i;
    FakeAutomation a(s, Sample(), true);
    auto got = QueryWindowsUpdates(a);
    ASSERT_FALSE(got);
    // The automation error itself, unwrapped.
    EXPECT_TRUE(got.error().text().starts_with("Exception occurred.") || got.error().text() == "Class not registered")
        << got.error().text();
    EXPECT_EQ(s.live, 0);
  }
}

TEST(QueryWindowsUpdatesTest, AResultThatIsNoObjectFails) {
  Script s;
  // Its session answers CreateUpdateSearcher with an empty value: the call succeeds, yet there is
  // no object to go on with.
  class NoSearcher : public Automation {
   public:
    explicit NoSearcher(Script& s) : s_(s) {}
    kv::Result<std::unique_ptr<Object>> Create(const std::string&) override {
      return obj(s_, "Session", {{"call CreateUpdateSearcher", [](Script&, const std::vector<Value>&) { return Value{}; }}})
          .object();
    }
    Script& s_;
  } a(s);
  auto got = QueryWindowsUpdates(a);
  ASSERT_FALSE(got);
  // The error names the step, as no failed call has supplied a text. The session was already
  // obtained by then and must still be released.
  EXPECT_EQ(got.error().text(), "CreateUpdateSearcher: not an object");
  EXPECT_EQ(s.live, 0);
}

}  // namespace
}  // namespace kivet::automation
