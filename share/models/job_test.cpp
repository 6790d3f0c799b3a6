/*
 * Pins the JSON form of a job and of the run_cmd reply: the text written, and what is accepted or
 * refused when reading. Default and full jobs are the two extremes, and fullJob feeds both the
 * round trip and the truncation test. Expected output is mostly compared as whole strings, so a
 * changed key order fails too. Times are compared as instants or by pattern, because their printed
 * zone depends on the machine.
 */
#include "share/models/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace std::chrono_literals;

namespace kivet {
namespace {

kv::SystemTime at(const std::string& text) { return kv::ParseRFC3339(text).value(); }

// Each field differs from its default, so a key the reader skips changes the text that RoundTrip
// writes back.
Job fullJob() {
  Job j;
  j.JID = "j-1";
  j.Status = "failed";
  j.FinishedAt = at("2026-12-22T10:00:05.1234567Z");
  j.ClientID = "c1";
  j.ClientName = "host";
  j.Command = "#!/bin/sh\necho <&>\n";
  j.Cwd = "/tmp";
  j.Interpreter = "powershell";
  j.PID = 4242;
  // This is 08:00:00 UTC. The offset itself is not stored, so only the instant can survive a round
  // trip.
  j.StartedAt = at("2026-12-22T10:00:00+02:00");
  j.CreatedBy = "admin";
  j.TimeoutSec = 60;
  j.MultiJobID = "m1";
  j.ScheduleID = "s1";
  j.Error = "exit status 3";
  j.Result = JobResult{"out", "err", "sum"};
  j.IsSudo = true;
  j.IsScript = true;
  j.StreamResult = true;
  return j;
}

TEST(JobJSON, EveryKeyInOrderWithNulls) {
  // FinishedAt and StartedAt are both unset here, yet only the first is written as null.
  EXPECT_EQ(MarshalJSON(JobToJSON(Job{})),
            R"({"jid":"","status":"","finished_at":null,"client_id":"","client_name":"","command":"","cwd":"",)"
            R"("interpreter":"","pid":null,"started_at":"0001-01-01T00:00:00Z","created_by":"","timeout_sec":0,)"
            R"("multi_job_id":null,"schedule_id":null,"error":"","result":null,"is_sudo":false,"is_script":false,)"
            R"("stream_result":false})");
  EXPECT_EQ(MarshalJSON(JobResultToJSON(JobResult{"a", "b", "c"})), R"({"stdout":"a","stderr":"b","summary":"c"})");
}

TEST(JobJSON, RoundTrip) {
  const Job j = fullJob();
  const std::string text = MarshalJSON(JobToJSON(j));
  auto back = DecodeJob(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Writing the job a second time covers the fields that have no check of their own below.
  EXPECT_EQ(MarshalJSON(JobToJSON(back.value())), text);
  EXPECT_EQ(back->FinishedAt, j.FinishedAt);
  EXPECT_EQ(back->StartedAt, j.StartedAt);
  EXPECT_EQ(back->Result->Summary, "sum");
  EXPECT_EQ(back->PID, 4242);
}

TEST(JobJSON, TimesInLocalZoneWithNanosecondsTrimmed) {
  struct Case {
    std::string in;
    std::string fraction;  // what follows the seconds, before the zone
  } cases[] = {
      {"2026-12-22T10:00:05.1234567Z", ".1234567"},
      {"2026-12-22T10:00:05.000000001Z", ".000000001"},
      {"2026-12-22T10:00:05Z", ""},
      {"2026-12-22T10:00:05.5+05:30", ".5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const kv::SystemTime t = at(c.in);
    Job j;
    j.StartedAt = t;
    j.FinishedAt = t;
    const Json out = JobToJSON(j);
    for (const char* key : {"started_at", "finished_at"}) {
      const std::string text = out[key].get<std::string>();
      // std::regex: the test framework's own expressions are too simple on Windows.
      const std::regex form("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:05" +
                            std::string(c.fraction.empty() ? "" : "\\" + c.fraction) + "(Z|[-+][0-9]{2}:[0-9]{2})");
      // Only the seconds and fraction are fixed: for ".5" the pattern holds "05", an escaped dot
      // and "5", then the zone. Date, hour and minute stay open since the local zone may shift
      // them.
      EXPECT_TRUE(std::regex_match(text, form)) << text;
      EXPECT_EQ(kv::ParseRFC3339(text).value(), t);
      // The pattern would also accept +00:00, so a zero offset needs this check of its own.
      if (kv::ToLocal(t).offsetSeconds == 0) {
        EXPECT_EQ(text.back(), 'Z');
      }
    }
    RunCmdResponse r{7, t};
    const std::string resp = MarshalJSON(RunCmdResponseToJSON(r));
    // Both records format times the same way, so the job's started_at text can be put into the
    // expected reply.
    EXPECT_EQ(resp, R"({"Pid":7,"StartedAt":")" + out["started_at"].get<std::string>() + R"("})");
    auto back = RunCmdResponseFromJSON(ParseJSON(resp).value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Pid, 7);
    EXPECT_EQ(back->StartedAt, t);
  }
}

TEST(JobJSON, ReadsLeniently) {
  auto j = DecodeJob(R"({"JID":"x","Stream_Result":true,"TIMEOUT_SEC":5,"pid":null,"unknown":{"a":[1]},)"
                     R"("finished_at":null,"started_at":"0001-01-01T00:00:00Z","Result":{"STDOUT":"o","x":1},)"
                     R"("multi_job_id":"m","command":"a\u00e4"})");
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(j->JID, "x");
  EXPECT_TRUE(j->StreamResult);
  EXPECT_EQ(j->TimeoutSec, 5);
  EXPECT_EQ(j->PID, std::nullopt);
  EXPECT_EQ(j->FinishedAt, std::nullopt);
  // Year 1 is below the accepted range, but the zero time is recognised before the year is checked
  // and reads as unset.
  EXPECT_EQ(j->StartedAt, std::nullopt);
  // Keys inside the nested result ignore case and skip unknown names as well.
  EXPECT_EQ(j->Result->StdOut, "o");
  EXPECT_EQ(j->MultiJobID, "m");
  EXPECT_EQ(j->ScheduleID, std::nullopt);
  EXPECT_EQ(j->Command, "a\xC3\xA4");
  EXPECT_FALSE(j->IsScript);

  auto empty = DecodeJob("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(JobToJSON(empty.value()), JobToJSON(Job{}));
}

TEST(JobJSON, InvalidUTF8BecomesReplacementCharacter) {
  // The literal is split after \xfe because a hex escape swallows all hex digits that follow, and
  // "b" is one. The \xc3 starts a two-byte sequence that the quote cuts short, so it counts as one
  // bad byte.
  auto j = DecodeJob("{\"command\":\"a\xff\xfe" "b\",\"jid\":\"\xc3\"}");
  ASSERT_TRUE(j.ok()) << j.error().text();
  EXPECT_EQ(j->Command, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(j->JID, "\xEF\xBF\xBD");

  Job out;
  out.Result = JobResult{"ok\xff", "", ""};
  // The Job keeps the raw byte; it is replaced when the text is written.
  EXPECT_THAT(MarshalJSON(JobToJSON(out)), ::testing::HasSubstr("\"stdout\":\"ok\xEF\xBF\xBD\""));
}

TEST(JobJSON, RejectsWrongTypesAndTruncation) {
  struct Case {
    std::string payload;
    std::string want;  // part of the error text
  } cases[] = {
      {R"({"jid":1})", "jid"},
      {R"({"command":["ls"]})", "command"},
      {R"({"pid":"12"})", "pid"},
      {R"({"pid":1.5})", "pid"},
      {R"({"timeout_sec":"5"})", "timeout_sec"},
      {R"({"is_script":"true"})", "is_script"},
      {R"({"stream_result":1})", "stream_result"},
      {R"({"multi_job_id":5})", "multi_job_id"},
      {R"({"started_at":5})", "started_at"},
      {R"({"finished_at":"yesterday"})", "yesterday"},
      {R"({"started_at":"3000-01-01T00:00:00Z"})", "year outside of range"},
      {R"({"result":"done"})", "result"},
      {R"({"result":{"summary":false}})", "result.summary"},
      {R"(["ls"])", "array"},
      {R"("ls")", "string"},
      {"not json", "parse error"},
  };
  // "yesterday" has no leading digits, so its year counts as 0 and fails the range check, whose
  // message quotes the text. Year 3000 fails the same check from above, the limit being 2261.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto j = DecodeJob(c.payload);
    ASSERT_FALSE(j.ok());
    EXPECT_THAT(j.error().text(), ::testing::HasSubstr(c.want));
  }

  const std::string full = MarshalJSON(JobToJSON(fullJob()));
  // A proper prefix lacks at least the closing brace, so none may pass as a shorter job; n = 0 is
  // the empty payload.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(DecodeJob(full.substr(0, n)).ok()) << full.substr(0, n);
  }
}

TEST(JobJSON, LogPrefix) {
  Job j;
  j.JID = "a\"b";
  j.ClientID = "c";
  EXPECT_EQ(j.LogPrefix(), R"(jid="a\"b", clientID="c")");
  // Being set decides, not the content: an empty id is still printed.
  j.MultiJobID = "";
  EXPECT_EQ(j.LogPrefix(), R"(multiJobID="", jid="a\"b", clientID="c")");
}

}  // namespace
}  // namespace kivet
