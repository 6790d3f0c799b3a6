// A remote job as the server sends it with "run_cmd" and gets it back with "cmd_result", and
// the success reply of "run_cmd". Written with every key present, in the server's order;
// read with keys matched without regard to letter case and unknown keys ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/timefmt.h"
#include "share/json.h"

namespace kivet {

struct JobResult {
  std::string StdOut;   // "stdout"
  std::string StdErr;   // "stderr"
  std::string Summary;  // "summary"
};

struct Job {
  std::string JID;                           // "jid"
  std::string Status;                        // "status": "successful", "failed" or "unknown"
  std::optional<kv::SystemTime> FinishedAt;  // "finished_at"; unset: null
  std::string ClientID;                      // "client_id"
  std::string ClientName;                    // "client_name"
  std::string Command;                       // "command": the command line or the script body
  std::string Cwd;                           // "cwd"
  std::string Interpreter;                   // "interpreter"
  std::optional<int> PID;                    // "pid"
  // "started_at"; never null: unset is written as the zero time 0001-01-01T00:00:00Z, which is
  // also what the server sends for a job that has not started.
  std::optional<kv::SystemTime> StartedAt;
  std::string CreatedBy;                     // "created_by"
  int64_t TimeoutSec = 0;                    // "timeout_sec"
  std::optional<std::string> MultiJobID;     // "multi_job_id"
  std::optional<std::string> ScheduleID;     // "schedule_id"
  std::string Error;                         // "error"
  std::optional<JobResult> Result;           // "result"
  bool IsSudo = false;                       // "is_sudo"
  bool IsScript = false;                     // "is_script"
  bool StreamResult = false;                 // "stream_result"

  // `jid="…", clientID="…"`, preceded by `multiJobID="…", ` when MultiJobID is set.
  std::string LogPrefix() const;
};

// The success reply of "run_cmd": the keys are the field names.
struct RunCmdResponse {
  int Pid = 0;               // "Pid"
  kv::SystemTime StartedAt;  // "StartedAt": the job's "started_at"
};

Json JobToJSON(const Job& job);
Json JobResultToJSON(const JobResult& r);
kv::Result<Job> JobFromJSON(const Json& v);
// The payload of "run_cmd": invalid UTF-8 inside it reads as U+FFFD; a JSON null is an empty job.
kv::Result<Job> DecodeJob(std::string_view payload);

Json RunCmdResponseToJSON(const RunCmdResponse& r);
kv::Result<RunCmdResponse> RunCmdResponseFromJSON(const Json& v);

// RFC 3339 with nanoseconds in the local zone ("Z" for UTC), as every job time is written.
std::string FormatJobTime(kv::SystemTime t);

}  // namespace kivet
