/*
 * Tests timed sending, retrying, the reply convention and the joining of finished tasks against
 * fake connections. Handlers given to FakeConnection decide how and when an answer comes, and a
 * LogCapture shows what the sending task did after its caller returned. The retry tests replace
 * the sleep, so they check pauses without waiting for them.
 */
#include "share/comm/requests.h"

#include <gtest/gtest.h>

#include "share/comm/outliving_tasks.h"
#include "tests/fakes/fake_ssh.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::LogCapture;

// The sink holds its own reference to the captured log, so a sending task that outlives the test
// can still write to it. Debug level is needed because the awaited messages are debug messages.
struct Fixture {
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  Logger logger() {
    LogOutput out;
    auto l = logs;
    out.file = std::make_shared<LineSink>([l](std::string_view s) { l->add(s); });
    return Logger("test", out, LogLevel::kDebug);
  }
};

TEST(SendRequestWithTimeoutTest, AnswersAndFailures) {
  Fixture f;
  auto bg = kv::Context::Background();

  auto r = SendRequestWithTimeout(bg, nullptr, "ping", true, 1s, f.logger(), {});
  EXPECT_EQ(r.err.text(), "cannot send request when conn is nil");

  // The answer is positive only for the payload "yes", which shows that the payload reaches the
  // connection.
  auto conn = std::make_shared<FakeConnection>([](FakeConnection&, const testing::SentRequest& req) {
    return kv::ssh::GlobalReply{req.payload == "yes", testing::B("answer")};
  });
  r = SendRequestWithTimeout(bg, conn, "x", true, 5s, f.logger(), testing::B("yes"));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(testing::S(r.response), "answer");
  // A refusal is a normal reply: ok is false, but there is no error.
  r = SendRequestWithTimeout(bg, conn, "x", true, 5s, f.logger(), testing::B("no"));
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.ok);

  // The connection ends while the reply is awaited: the send error comes back, not a timeout.
  auto dying = std::make_shared<FakeConnection>([](FakeConnection& c, const testing::SentRequest&) {
    c.end(kv::Error::Eof());
    return kv::ssh::GlobalReply{true, {}};
  });
  r = SendRequestWithTimeout(bg, dying, "x", true, 5s, f.logger(), {});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.err.is(kv::ErrorKind::kTimeout));
  EXPECT_NE(r.err.text().find("use of closed network connection"), std::string::npos);
}

TEST(SendRequestWithTimeoutTest, TimeoutThenLateAnswerDropped) {
  Fixture f;
  // Holds the handler back, so the request is certain to be unanswered when the 20 ms run out.
  auto release = std::make_shared<kv::Chan<bool>>(1);
  auto conn = std::make_shared<FakeConnection>([release](FakeConnection&, const testing::SentRequest&) {
    (void)release->recv();
    return kv::ssh::GlobalReply{true, testing::B("late")};
  });
  auto r = SendRequestWithTimeout(kv::Context::Background(), conn, "new_connection", true, 20ms, f.logger(), {});
  EXPECT_TRUE(r.err.is(kv::ErrorKind::kTimeout));
  EXPECT_EQ(r.err.text(), "conn.SendRequest(new_connection), timeout 20ms exceeded");
  EXPECT_TRUE(CanRetry(r.err));
  EXPECT_TRUE(r.err.wrap("outer").is(kv::ErrorKind::kTimeout));

  // Lets the sending task go on after the timeout. The log line proves that it took the discarding
  // path, and its end keeps the join at process exit from blocking.
  release->trySend(true);
  EXPECT_TRUE(f.logs->waitFor("send canceled"));
}

TEST(SendRequestWithTimeoutTest, CancelledTokenDoesNotEndTheWait) {
  Fixture f;
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  // Cancelled before the call, so a wait that followed ctx would end at once instead of returning
  // the answer.
  ctx->cancel();
  auto conn = std::make_shared<FakeConnection>();
  auto r = SendRequestWithTimeout(ctx, conn, "x", true, 5s, f.logger(), {});
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.ok);
}

TEST(PingConnectionWithTimeoutTest, SendsPingAndMeasures) {
  Fixture f;
  auto conn = std::make_shared<FakeConnection>();
  auto r = PingConnectionWithTimeout(kv::Context::Background(), conn, 1s, f.logger());
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.resp.replyOk);
  EXPECT_GT(r.resp.rtt.count(), 0);
  ASSERT_EQ(conn->sent().size(), 1u);
  EXPECT_EQ(conn->sent()[0].type, "ping");
  EXPECT_TRUE(conn->sent()[0].wantReply);
  EXPECT_EQ(conn->sent()[0].payload, "");
}

TEST(WithRetryTest, AttemptsAndPauses) {
  // Built by TimeoutError because CanRetry looks at the kind; the same text in a plain error would
  // not be retried.
  const kv::Error timeout = TimeoutError(kv::Error("conn.SendRequest(x), timeout 1s exceeded"));
  struct Case {
    const char* name;
    std::vector<kv::Error> results;  // per attempt; past the end: success
    int wantAttempts;
    bool wantErr;
  };
  // The list of four timeouts is longer than the attempt limit, so stopping after three is due to
  // the limit and not to a success.
  const Case cases[] = {
      {"success at once", {}, 1, false},
      {"non-retryable error", {kv::Error("unknown request")}, 1, true},
      {"timeout then success", {timeout}, 2, false},
      {"always timeout", {timeout, timeout, timeout, timeout}, 3, true},
      {"timeout then other error", {timeout, kv::Error("boom")}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int attempts = 0;
    std::vector<kv::Duration> pauses;
    auto res = WithRetry(
        [&] {
          SendResult r;
          // Past the end of the list err stays empty, which WithRetry takes as success.
          if (attempts < static_cast<int>(c.results.size())) r.err = c.results[attempts];
          ++attempts;
          return r;
        },
        CanRetry, 100ms, "op", f.logger(), RetryPauses{10ms, [&](kv::Duration d) { pauses.push_back(d); }});
    EXPECT_EQ(attempts, c.wantAttempts);
    EXPECT_EQ(static_cast<bool>(res.err), c.wantErr);
    // Pauses lie between attempts: three attempts make two, and a single attempt makes none.
    ASSERT_EQ(pauses.size(), static_cast<size_t>(c.wantAttempts - 1));
    // (n-1)^2 * base plus less than the jitter.
    for (size_t i = 0; i < pauses.size(); ++i) {
      // Index i belongs to the pause before attempt i + 2, so n - 1 is i + 1. For i = 1 the pause
      // is at least 400 ms and below 410 ms.
      kv::Duration min = 100ms * ((i + 1) * (i + 1));
      EXPECT_GE(pauses[i], min);
      EXPECT_LT(pauses[i], min + 10ms);
    }
    if (c.wantAttempts >= 2) {
      // The first pause is 100 to 109 ms, printed with two decimals as 0.10 or 0.11, so only the
      // common prefix is compared.
      EXPECT_TRUE(f.logs->waitFor("op: attempt 1 failed. will sleep for: 0.1"));
    }
  }
}

// An answer of false without an error ends the retrying after one attempt and is returned as it
// is.
TEST(WithRetryTest, NegativeReplyIsDone) {
  Fixture f;
  int attempts = 0;
  auto res = WithRetry([&] { ++attempts; return SendResult{{false, testing::B("no"), {}}, {}}; }, CanRetry, 1ms, "op",
                       f.logger(), RetryPauses{1ms, [](kv::Duration) {}});
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(res.resp.replyOk);
}

TEST(ReplyTest, Convention) {
  Fixture f;
  // Room for one reply more than the three expected, so an unwanted fourth would be found by the
  // last check.
  auto replies = std::make_shared<kv::Chan<testing::Reply>>(4);
  testing::FakeGlobalRequest wants("x", true, "", replies);
  testing::FakeGlobalRequest silent("x", false, "", replies);

  ReplySuccessJSON(f.logger(), wants, Json(nullptr));
  ReplySuccessJSON(f.logger(), wants, Json::parse(R"({"a":"<&>"})"));
  ReplyError(f.logger(), wants, kv::Error("bad thing"));
  ReplyError(f.logger(), silent, kv::Error("never sent"));
  ReplySuccessJSON(f.logger(), silent, Json(nullptr));

  auto r1 = replies->tryRecv(), r2 = replies->tryRecv(), r3 = replies->tryRecv();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_TRUE(r1->ok);
  EXPECT_EQ(r1->payload, "null");
  EXPECT_EQ(r2->payload, R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_FALSE(r3->ok);
  EXPECT_EQ(r3->payload, "bad thing");
  EXPECT_FALSE(replies->tryRecv());
}

TEST(OutlivingTasksTest, JoinsFinishedTasksOnNextStart) {
  OutlivingTasks tasks;
  auto done = std::make_shared<kv::Chan<bool>>(1);
  tasks.Go([done] { done->trySend(true); });
  // Shows that the first task's function has run, though its thread may not be marked as finished
  // yet.
  ASSERT_TRUE(done->recv());
  auto block = kv::Context::WithCancel(kv::Context::Background());
  // The first task has finished (or is finishing); starting another joins it eventually.
  for (int i = 0; i < 100 && tasks.Size() > 1; ++i) tasks.Go([] {});
  tasks.Go([block] { block->wait(); });
  // The blocked task cannot be joined yet, and a task that has just returned may still be counted,
  // so the test sets an upper bound instead of an exact number.
  EXPECT_LE(tasks.Size(), 3u);
  // Must come before tasks is destroyed: its destructor joins the remaining threads and would wait
  // forever for the blocked one.
  block->cancel();
}

}  // namespace
}  // namespace kivet
