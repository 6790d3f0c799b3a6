#include "share/models/job.h"

#include <type_traits>
#include <utility>

#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace kivet {

// Named inside the anonymous namespace: the unity build puts other record tables beside it.
namespace {
namespace jobjson {

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// The years a system-clock time holds at nanosecond resolution, whole years only.
constexpr int kMinYear = 1678, kMaxYear = 2261;

// A date-time written even when unset (as the zero time); the table hands it out wrapped so
// the read and write overloads can tell it from FinishedAt, which is written as null.
template <class T>
struct ZeroWhenUnset {
  T& time;
};

// The record's keys, once for both directions: f(key, member) for each member in JSON order.
template <class J, class F>
void jobFields(J& j, F&& f) {
  using Time = std::conditional_t<std::is_const_v<J>, const std::optional<kv::SystemTime>,
                                  std::optional<kv::SystemTime>>;
  f("jid", j.JID);
  f("status", j.Status);
  f("finished_at", j.FinishedAt);
  f("client_id", j.ClientID);
  f("client_name", j.ClientName);
  f("command", j.Command);
  f("cwd", j.Cwd);
  f("interpreter", j.Interpreter);
  f("pid", j.PID);
  f("started_at", ZeroWhenUnset<Time>{j.StartedAt});
  f("created_by", j.CreatedBy);
  f("timeout_sec", j.TimeoutSec);
  f("multi_job_id", j.MultiJobID);
  f("schedule_id", j.ScheduleID);
  f("error", j.Error);
  f("result", j.Result);
  f("is_sudo", j.IsSudo);
  f("is_script", j.IsScript);
  f("stream_result", j.StreamResult);
}

template <class R, class F>
void resultFields(R& r, F&& f) {
  f("stdout", r.StdOut);
  f("stderr", r.StdErr);
  f("summary", r.Summary);
}

kv::Error typeError(std::string_view key, const Json& m, const char* want) {
  return kv::Errorf("json: cannot unmarshal %s into field %s of type %s", m.type_name(), key, want);
}

// Writing.

template <class T>
Json fieldJSON(const T& v) {
  return Json(v);
}
Json fieldJSON(const kv::SystemTime& t) { return FormatJobTime(t); }
Json fieldJSON(const ZeroWhenUnset<const std::optional<kv::SystemTime>>& t) {
  return t.time ? Json(FormatJobTime(*t.time)) : Json(kZeroTime);
}
Json fieldJSON(const JobResult& r) { return JobResultToJSON(r); }
template <class T>
Json fieldJSON(const std::optional<T>& v) {
  return v ? fieldJSON(*v) : Json(nullptr);
}

// Reading. Absent or null members keep their zero value.

template <class T>
kv::Error readField(const Json& v, std::string_view key, T& out) {
  return JsonRead(v, key, out);
}

kv::Result<std::optional<kv::SystemTime>> parseTime(const std::string& text) {
  if (text == kZeroTime) return std::optional<kv::SystemTime>();
  int year = 0;
  for (size_t i = 0; i < 4 && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    year = year * 10 + (text[i] - '0');
  }
  // A year the clock cannot hold is named as such, whatever else the parser says of the text.
  if (year < kMinYear || year > kMaxYear) {
    return kv::Errorf("parsing time %q: year outside of range [%d,%d]", text, kMinYear, kMaxYear);
  }
  auto t = kv::ParseRFC3339(text);
  if (!t) return t.error();
  return std::optional<kv::SystemTime>(t.value());
}

kv::Error readTime(const Json& v, std::string_view key, std::optional<kv::SystemTime>& out) {
  const Json* m = JsonMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return typeError(key, *m, "date-time");
  auto t = parseTime(m->get<std::string>());
  if (!t) return t.error();
  out = t.value();
  return {};
}

kv::Error readField(const Json& v, std::string_view key, std::optional<kv::SystemTime>& out) {
  return readTime(v, key, out);
}
kv::Error readField(const Json& v, std::string_view key, ZeroWhenUnset<std::optional<kv::SystemTime>> t) {
  return readTime(v, key, t.time);
}
kv::Error readField(const Json& v, std::string_view key, kv::SystemTime& out) {
  std::optional<kv::SystemTime> t;
  if (auto err = readTime(v, key, t)) return err;
  out = t.value_or(kv::SystemTime{});
  return {};
}

kv::Error readField(const Json& v, std::string_view key, JobResult& out) {
  const Json* m = JsonMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_object()) return typeError(key, *m, "object");
  kv::Error err;
  resultFields(out, [&](const char* k, std::string& member) {
    const Json* f = JsonMember(*m, k);
    if (err || !f || f->is_null()) return;
    if (!f->is_string()) err = typeError(std::string(key) + "." + k, *f, "string");
    else member = f->get<std::string>();
  });
  return err;
}

template <class T>
kv::Error readField(const Json& v, std::string_view key, std::optional<T>& out) {
  const Json* m = JsonMember(v, key);
  if (!m || m->is_null()) return {};
  T value{};
  if (auto err = readField(v, key, value)) return err;
  out = std::move(value);
  return {};
}

// Every byte that is not part of a well-formed UTF-8 sequence becomes U+FFFD, as the server's
// own decoder reads it; the JSON parser would refuse it.
std::string validUTF8(std::string_view s) {
  if (kv::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    auto [rune, n] = kv::DecodeRune(s);
    if (rune == kv::kRuneError && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace jobjson
}  // namespace

std::string FormatJobTime(kv::SystemTime t) { return kv::FormatRFC3339Nano(t); }

std::string Job::LogPrefix() const {
  std::string s = kv::Sprintf("jid=%q, clientID=%q", JID, ClientID);
  if (MultiJobID) s = kv::Sprintf("multiJobID=%q, ", *MultiJobID) + s;
  return s;
}

Json JobResultToJSON(const JobResult& r) {
  Json j = Json::object();
  jobjson::resultFields(r, [&](const char* key, const std::string& member) { j[key] = member; });
  return j;
}

Json JobToJSON(const Job& job) {
  Json j = Json::object();
  jobjson::jobFields(job, [&](const char* key, const auto& member) { j[key] = jobjson::fieldJSON(member); });
  return j;
}

kv::Result<Job> JobFromJSON(const Json& v) {
  Job job;
  if (v.is_null()) return job;
  if (!v.is_object()) return kv::Errorf("json: cannot unmarshal %s into a job", v.type_name());
  kv::Error err;
  jobjson::jobFields(job, [&](const char* key, auto&& member) {
    if (!err) err = jobjson::readField(v, key, member);
  });
  if (err) return err;
  return job;
}

kv::Result<Job> DecodeJob(std::string_view payload) {
  auto j = ParseJSON(jobjson::validUTF8(payload));
  if (!j) return j.error();
  return JobFromJSON(j.value());
}

Json RunCmdResponseToJSON(const RunCmdResponse& r) {
  Json j = Json::object();
  j["Pid"] = r.Pid;
  j["StartedAt"] = jobjson::fieldJSON(r.StartedAt);
  return j;
}

kv::Result<RunCmdResponse> RunCmdResponseFromJSON(const Json& v) {
  RunCmdResponse r;
  if (v.is_null()) return r;
  if (!v.is_object()) return kv::Errorf("json: cannot unmarshal %s into a run_cmd response", v.type_name());
  if (auto err = jobjson::readField(v, "Pid", r.Pid)) return err;
  if (auto err = jobjson::readField(v, "StartedAt", r.StartedAt)) return err;
  return r;
}

}  // namespace kivet
