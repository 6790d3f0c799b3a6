/*
 * Checks the JSON form of a status and the refresh loop, using fake sources that count how often
 * they are asked and queried. The loop runs on its own thread, so the tests poll for its effects.
 */
#include "client/updates/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kivet {
namespace {

using namespace std::chrono_literals;

TEST(UpdatesStatusTest, JSON) {
  kv::SystemTime t = std::chrono::system_clock::from_time_t(0);
  // Formatted by the same function as the code under test, because the text depends on the
  // machine's time zone.
  std::string refreshed = kv::FormatRFC3339Nano(t);
  UpdatesStatus failed;
  failed.Refreshed = t;
  failed.Error = "Not implemented";
  UpdatesStatus hinted = StatusOf({}, true);
  hinted.Refreshed = t;
  hinted.Hint = "h";
  UpdatesStatus two = StatusOf({{"a <b>", "d", true, true}, {"c", "", false, false}}, false);
  two.Refreshed = t;
  struct Case {
    const char* name;
    UpdatesStatus status;
    std::string json;
  } cases[] = {
      {"failed: null list, error kept", failed,
       R"({"refreshed":")" + refreshed +
           R"(","updates_available":0,"security_updates_available":0,"update_summaries":null,"reboot_pending":false,"error":"Not implemented"})"},
      {"nothing pending: empty list", hinted,
       R"({"refreshed":")" + refreshed +
           R"(","updates_available":0,"security_updates_available":0,"update_summaries":[],"reboot_pending":true,"hint":"h"})"},
      {"two, one security", two,
       R"({"refreshed":")" + refreshed +
           R"(","updates_available":2,"security_updates_available":1,"update_summaries":[{"title":"a \u003cb\u003e","description":"d","reboot_required":true,"is_security_update":true},{"title":"c","description":"","reboot_required":false,"is_security_update":false}],"reboot_pending":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalJSON(ToJSON(c.status)), c.json);
  }
}

class FakeSource : public PackageManager {
 public:
  FakeSource(bool available, kv::Result<UpdatesStatus> result) : available_(available), result_(std::move(result)) {}
  bool IsAvailable(const kv::ContextPtr&) override {
    asked++;
    return available_;
  }
  kv::Result<UpdatesStatus> GetUpdatesStatus(const kv::ContextPtr&, const Logger&) override {
    queries++;
    return result_;
  }
  std::string TypeName() const override { return "FakeSource"; }
  // Atomic because the loop thread increments them while the test thread reads.
  std::atomic<int> asked{0}, queries{0};

 private:
  bool available_;
  kv::Result<UpdatesStatus> result_;
};

// Polls for up to about ten seconds, 1000 rounds of 10 ms, and asks once more at the end so that a
// late success still counts.
template <class Pred>
bool Eventually(Pred p) {
  for (int i = 0; i < 1000 && !p(); ++i) std::this_thread::sleep_for(10ms);
  return p();
}

// Each case lists which sources are available and which one must be queried. In the first, {false,
// true} has to lead to index 1; in the last, no source is queried and the status carries the error
// instead.
TEST(UpdatesTest, ChoosesTheFirstAvailableSourceOnceAndKeepsItsResult) {
  struct Case {
    const char* name;
    std::vector<bool> available;
    kv::Result<UpdatesStatus> result;
    std::string error;
    int chosen;  // index of the source queried, -1: none
  } cases[] = {
      {"second of two", {false, true}, StatusOf({{"t", "d", false, true}}, true), "", 1},
      {"failing query", {true}, kv::Error("Not implemented"), "Not implemented", 0},
      {"none available", {false, false}, StatusOf({}, false), "no supported package manager found", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<FakeSource>> fakes;
    std::vector<std::shared_ptr<PackageManager>> sources;
    for (bool a : c.available) {
      fakes.push_back(std::make_shared<FakeSource>(a, c.result));
      sources.push_back(fakes.back());
    }
    auto ctx = kv::Context::WithCancel(kv::Context::Background());
    // The interval of an hour rules out a timed second round, so a second query can only come from
    // Refresh().
    Updates u(1h, Logger(), sources);
    u.Start(ctx);
    ASSERT_TRUE(Eventually([&] { return u.Status().has_value(); }));
    auto s = u.Status();
    EXPECT_EQ(s->Error, c.error);
    // The list is present exactly when there is no error, also when no source was found.
    EXPECT_EQ(s->UpdateSummaries.has_value(), c.error.empty());
    EXPECT_NE(s->Refreshed, kv::SystemTime{});
    // A second refresh uses the cached source without asking again.
    if (c.chosen >= 0) {
      // Refresh() is repeated because a request made while the loop is not waiting is dropped.
      ASSERT_TRUE(Eventually([&] {
        u.Refresh();
        return fakes[c.chosen]->queries >= 2;
      }));
      // Two or more queries but a single question: the source was kept.
      EXPECT_EQ(fakes[c.chosen]->asked, 1);
    }
    ctx->cancel();
  }
}

TEST(UpdatesTest, IntervalZeroNeverQueries) {
  auto fake = std::make_shared<FakeSource>(true, StatusOf({}, false));
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  Updates u(0s, Logger(), {fake});
  u.Start(ctx);
  u.Refresh();
  // Gives a loop that should not exist the time to show itself. Start returned without a thread,
  // so the refresh request has no receiver either.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake->asked, 0);
  EXPECT_FALSE(u.Status());
}

}  // namespace
}  // namespace kivet
