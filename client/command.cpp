#include "client/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "client/system/script_file.h"
#include "lib/base/format.h"
#include "lib/ssh/limits.h"
#include "share/memory.h"
#include "lib/sync/chan.h"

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

bool matchRegexp(std::string_view command, const std::vector<std::shared_ptr<const re2::RE2>>& list) {
  for (const auto& re : list) {
    if (re && RE2::PartialMatch(command, *re)) return true;
  }
  return false;
}

bool isAllowed(std::string_view command, const CommandsConfig& config) {
  const bool allowed = matchRegexp(command, config.AllowRegexp);
  const bool denied = matchRegexp(command, config.DenyRegexp);
  const auto& order = Items(config.Order);
  if (order.size() != 2) return false;
  if (order[0] == "allow" && order[1] == "deny") return allowed && !denied;
  if (order[0] == "deny" && order[1] == "allow") return allowed || !denied;
  return false;
}

std::string buildErrText(const kv::Error& waitErr, const CapacityBuffer& stdOut, const CapacityBuffer& stdErr) {
  std::vector<std::string> parts;
  if (waitErr) parts.push_back(waitErr.text());
  if (stdOut.HasOverflow()) parts.push_back("overflow of stdOut buffer: " + stdOut.GetOverflowMessage());
  if (stdErr.HasOverflow()) parts.push_back("overflow of stdErr buffer: " + stdErr.GetOverflowMessage());
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// ---- Jobs ----

// The pieces of one job, in a namespace of their own: the unity build puts this file beside
// others, and JobRunner::Started holds them.
namespace runcmd {

// Longer than any job waits; keeps the timer's deadline inside the clock's range.
constexpr int64_t kMaxTimeoutSec = int64_t{100} * 365 * 24 * 3600;

// Closes the stream channels (stdout first) and removes the script file, once, on every way
// out of a job: a refused request, the observer's end, or an exception that ends it.
class Cleanup {
 public:
  Cleanup(std::string script, Logger logger) : script_(std::move(script)), logger_(std::move(logger)) {}
  ~Cleanup() { run(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // Before the job is handed to its observer; in the order they are to be closed.
  void addStream(std::shared_ptr<kv::ssh::Channel> ch) { streams_.push_back(std::move(ch)); }
  // Ends when the streams are closed: the readers of their requests stop there.
  const kv::ContextPtr& streamsClosed() const { return streamsClosed_; }

  void run() {
    std::call_once(once_, [this] {
      closeStreams();
      rmScript(script_, logger_);
    });
  }
  // Also early, when the process is killed: a write blocked on a channel the server does not
  // read would otherwise hold up the end of the process's output, and with it the waiter.
  void closeStreams() {
    std::call_once(streamsOnce_, [this] {
      for (const auto& ch : streams_) (void)ch->close();
      streamsClosed_->cancel();
    });
  }

 private:
  const std::string script_;
  const Logger logger_;
  std::vector<std::shared_ptr<kv::ssh::Channel>> streams_;
  const kv::ContextPtr streamsClosed_ = kv::Context::WithCancel(kv::Context::Background());
  std::once_flag once_, streamsOnce_;
};

// The process's token: a child of the run token that the runner's stop cancels as well. The
// hook on the stop token goes once the process has been waited for.
class ProcessToken {
 public:
  ProcessToken(const kv::ContextPtr& run, kv::ContextPtr stop)
      : ctx_(kv::Context::WithCancel(run)), stop_(std::move(stop)) {
    id_ = stop_->addCallback([weak = std::weak_ptr<kv::Context>(ctx_)] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  ~ProcessToken() { stop_->removeCallback(id_); }
  ProcessToken(const ProcessToken&) = delete;
  ProcessToken& operator=(const ProcessToken&) = delete;
  const kv::ContextPtr& ctx() const { return ctx_; }

 private:
  const kv::ContextPtr ctx_;
  const kv::ContextPtr stop_;
  uint64_t id_ = 0;
};

// What the process's output goes to. Shared with the process's copying tasks, which may
// still write after the observer has gone (a job that timed out).
struct Output {
  explicit Output(size_t limit) : stdOut(limit), stdErr(limit) {}
  SummaryBuffer summary;
  CapacityBuffer stdOut, stdErr;
  std::optional<LimitedWriter> stdOutStream, stdErrStream;  // none: not streaming
};

LimitedWriter::Target channelTarget(std::shared_ptr<kv::ssh::Channel> ch) {
  return [ch = std::move(ch)](std::string_view chunk) -> kv::Result<size_t> {
    return ch->write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  };
}

// The process attributes as the log shows them, with their field names.
std::string procAttributes(const system::Cmd& cmd) {
  if (!cmd.CmdLine) return "<nil>";
  return "&{CmdLine:" + *cmd.CmdLine + "}";
}

// The JSON of job as one "cmd_result" message can carry it. One SSH message holds at most
// limits::kMaxPayload bytes (the server's packet ceiling), less than two full send-back buffers,
// and a larger one cannot be sent at all: rather than lose the whole result, the longest output
// is cut (at a character boundary) until the record fits, and the error text says so.
std::string fitResult(Job& job, const Logger& logger) {
  // The request's own fields around the payload: type, name "cmd_result", want-reply.
  constexpr size_t kBudget = kv::ssh::limits::kMaxPayload - 64;
  std::string json = MarshalJSON(JobToJSON(job));
  if (json.size() <= kBudget || !job.Result) return json;
  for (int round = 0; round < 16 && json.size() > kBudget; ++round) {
    auto& r = *job.Result;
    std::string* longest = &r.StdOut;
    for (std::string* f : {&r.StdErr, &r.Summary}) {
      if (f->size() > longest->size()) longest = f;
    }
    // Each byte kept costs at least one byte of JSON, so cutting the excess is enough unless
    // escapes made it grow: then the next round cuts again.
    size_t keep = longest->size() > json.size() - kBudget ? longest->size() - (json.size() - kBudget) : 0;
    while (keep > 0 && (static_cast<unsigned char>((*longest)[keep]) & 0xC0) == 0x80) --keep;
    longest->resize(keep);
    json = MarshalJSON(JobToJSON(job));
  }
  std::string note = kv::Sprintf("result cut to fit one SSH message of %d bytes", kBudget);
  job.Error = job.Error.empty() ? note : job.Error + ", " + note;
  logger.Errorf("%s", note);
  return MarshalJSON(JobToJSON(job));
}

}  // namespace runcmd

struct JobRunner::Started {
  Job job;
  std::shared_ptr<system::Cmd> cmd;
  kv::SystemTime startedAt;
  std::shared_ptr<runcmd::Output> output;
  std::shared_ptr<const TextEncoding> decoder;
  std::shared_ptr<runcmd::Cleanup> cleanup;
  std::shared_ptr<runcmd::ProcessToken> token;
};

JobRunner::JobRunner(Options options) : opts_(std::move(options)), tasks_(opts_.logger) {}

JobRunner::~JobRunner() {
  stop_->cancel();
  tasks_.Wait();
}

std::optional<ShellEncoding> JobRunner::consoleEncoding(const kv::ContextPtr& ctx,
                                                        const std::string& interpreter) const {
  const Config& cfg = opts_.config->config();
  if (cfg.InterpreterAliasesEncodings) {
    auto it = cfg.InterpreterAliasesEncodings->find(interpreter);
    if (it != cfg.InterpreterAliasesEncodings->end()) {
      auto enc = EncodingFromConfig(it->second.InputEncoding, it->second.OutputEncoding);
      if (!enc) {
        logger_.Errorf("could not get console encoding, using UTF-8...: %v", enc.error());
        return std::nullopt;
      }
      return enc.value();
    }
  }
  if (!opts_.detector) return std::nullopt;
  const auto* aliases = cfg.InterpreterAliases ? &*cfg.InterpreterAliases : nullptr;
  auto enc = DetectConsoleEncoding(ctx, interpreter, aliases, *opts_.detector);
  if (!enc) {
    logger_.Errorf("could not detect console encoding, using UTF-8...: %v", enc.error());
    return std::nullopt;
  }
  return enc.value();
}

kv::Result<RunCmdResponse> JobRunner::HandleRunCmdRequest(const kv::ContextPtr& ctx, const sshClientConnection& conn,
                                                          const kv::ssh::Bytes& payload) {
  const Config& cfg = opts_.config->config();
  if (!cfg.RemoteCommands.Enabled) return kv::Error("remote commands execution is disabled");

  auto decoded = DecodeJob(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!decoded) return kv::Errorf("failed to decode requested job: %s", decoded.error());
  auto s = std::make_shared<Started>();
  s->job = std::move(decoded.value());
  const Job& job = s->job;

  if (job.IsScript) {
    if (!cfg.RemoteScripts.Enabled) return kv::Error("remote scripts are disabled");
  } else if (!isAllowed(job.Command, cfg.RemoteCommands)) {
    return kv::Errorf("command is not allowed: %v", job.Command);
  }

  const std::optional<ShellEncoding> enc = consoleEncoding(ctx, job.Interpreter);
  logger_.Infof("Console encoding: %s", ShellEncodingString(enc ? &*enc : nullptr));
  s->decoder = enc ? enc->GetOutputDecoder() : nullptr;
  const auto encoder = enc ? enc->GetInputEncoder() : nullptr;

  const auto* aliases = cfg.InterpreterAliases ? &*cfg.InterpreterAliases : nullptr;
  auto script = CreateScriptFile(opts_.config->GetScriptsDir(), job.Command, job.Interpreter, aliases, encoder);
  if (!script) return script.error();
  // From here on every way out closes the streams and removes the script.
  s->cleanup = std::make_shared<runcmd::Cleanup>(script.value(), logger_);

  const size_t limit = static_cast<size_t>(std::max<int64_t>(cfg.RemoteCommands.SendBackLimit, 0));
  s->output = std::make_shared<runcmd::Output>(limit);
  if (job.StreamResult) {
    for (const char* name : {"stdout", "stderr"}) {
      auto ch = conn.Connection->openChannel(name, payload);
      if (!ch) return ch.error();
      s->cleanup->addStream(ch.value());
      auto& requests = ch.value()->takeRequests();
      tasks_.Go([ch = ch.value(), &requests, until = s->cleanup->streamsClosed()] {
        while (auto req = requests.recv(until)) (void)(*req)->reply(false);
      });
      (std::string_view(name) == "stdout" ? s->output->stdOutStream : s->output->stdErrStream)
          .emplace(runcmd::channelTarget(ch.value()), s->decoder, static_cast<int64_t>(limit));
    }
  }

  s->token = std::make_shared<runcmd::ProcessToken>(ctx, stop_);
  system::CmdExecutorContext pc;
  pc.Interpreter = system::Interpreter{job.Interpreter, aliases};
  pc.Command = script.value();
  pc.WorkingDir = job.Cwd;
  pc.IsSudo = job.IsSudo;
  pc.HasShebang = job.Command.starts_with("#!");
  s->cmd = opts_.executor->New(s->token->ctx(), pc);

  // Per chunk, in this order; a writer that fails stops the copying of its stream.
  s->cmd->Stdout = [out = s->output](std::string_view chunk) -> kv::Error {
    if (auto err = out->summary.Write(chunk)) return err;
    if (auto err = out->stdOut.Write(chunk)) return err;
    return out->stdOutStream ? out->stdOutStream->Write(chunk) : kv::Error();
  };
  s->cmd->Stderr = [out = s->output](std::string_view chunk) -> kv::Error {
    if (auto err = out->stdErr.Write(chunk)) return err;
    return out->stdErrStream ? out->stdErrStream->Write(chunk) : kv::Error();
  };

  logger_.Debugf("Input command: %s, sysProcAttributes: %+v, executable command: %s", job.Command,
                 runcmd::procAttributes(*s->cmd), s->cmd->String());

  s->startedAt = std::chrono::system_clock::now();
  if (auto err = opts_.executor->Start(*s->cmd)) {
    s->output->summary.Stop();
    s->cleanup->run();
    return kv::Errorf("failed to start a command: %s", err);
  }

  try {
    tasks_.Go([this, s] { observe(s); });
  } catch (...) {
    s->token->ctx()->cancel();  // nobody would observe it: end it rather than leave it running
    throw;
  }
  return RunCmdResponse{s->cmd->Pid, s->startedAt};
}

void JobRunner::observe(const std::shared_ptr<Started>& s) {
  ++observing_;
  struct Count {
    std::atomic<int>& n;
    ~Count() {
      if (--n == 0) ReleaseFreedMemory();
    }
  } count{observing_};
  // A process the observer stopped waiting for may not even have opened its script yet: its
  // script goes once the process has ended (see the waiter); the streams close here in any case.
  struct AtEnd {
    runcmd::Cleanup& c;
    bool processEnded = true;
    ~AtEnd() {
      if (processEnded) {
        c.run();
      } else {
        c.closeStreams();
      }
    }
  } atEnd{*s->cleanup};
  Job& job = s->job;
  const int pid = s->cmd->Pid;
  logger_.Debugf("started to observe cmd [jid=%q,pid=%d]", job.JID, pid);

  const kv::ScopedCallback onKill(s->token->ctx(), [c = s->cleanup] { c->closeStreams(); });
  // The waiter always ends, listened to or not: the slot holds its one outcome.
  auto outcome = std::make_shared<kv::Chan<kv::Error>>(1);
  // The waiter keeps the clean-up alive until the process has ended: when the observer gave up
  // first, the last owner removes the script then.
  tasks_.Go([executor = opts_.executor, cmd = s->cmd, token = s->token, outcome, cleanup = s->cleanup] {
    (void)outcome->trySend(executor->Wait(*cmd));
  });

  std::optional<kv::Error> waited;
  if (job.TimeoutSec > 0) {
    waited = outcome->recvFor(std::chrono::seconds(std::min(job.TimeoutSec, runcmd::kMaxTimeoutSec)));
  }
  kv::Error waitErr;
  if (waited) {
    waitErr = *waited;
    if (waitErr) {
      logger_.Errorf("failed to run command[jid=%q,pid=%d]:\ncmd:\n%s\nerr: %s", job.JID, pid, job.Command, waitErr);
      job.Status = "failed";
    } else {
      job.Status = "successful";
    }
  } else {
    logger_.Debugf("timeout (%d seconds) reached, stop observing command[jid=%q,pid=%d]:\n%s", job.TimeoutSec, job.JID,
                   pid, job.Command);
    job.Status = "unknown";
    atEnd.processEnded = false;
  }

  job.FinishedAt = std::chrono::system_clock::now();
  job.PID = pid;
  job.StartedAt = s->startedAt;
  job.Error = buildErrText(waitErr, s->output->stdOut, s->output->stdErr);
  if (!job.Error.empty()) logger_.Errorf("%s", job.Error);

  s->output->summary.Stop();
  job.Result = JobResult{ToUTF8(s->output->stdOut.Bytes(), s->decoder, logger_),
                         ToUTF8(s->output->stdErr.Bytes(), s->decoder, logger_),
                         ToUTF8(s->output->summary.GetSummary(), s->decoder, logger_)};

  std::string json;
  try {
    json = runcmd::fitResult(job, logger_);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to send command result for [jid=%q,pid=%d]: failed to encode job result: %s", job.JID, pid,
                   e.what());
    return;
  }
  sendResult(job, json);
  logger_.Debugf("finished to observe cmd [jid=%q,pid=%d]", job.JID, pid);
}

void JobRunner::sendResult(const Job& job, const std::string& json) const {
  logger_.Debugf("sending job to server: %v", json);
  kv::Error err;
  auto conn = opts_.currentConn ? opts_.currentConn() : std::nullopt;
  if (!conn || !conn->Connection) {
    err = kv::Error("cannot send request when conn is nil");
  } else {
    auto sent = conn->Connection->sendRequest("cmd_result", false, kv::ssh::Bytes(json.begin(), json.end()));
    if (!sent) err = sent.error();
  }
  if (err) {
    logger_.Errorf("failed to send command result to server[jid=%q,pid=%d]: %s", job.JID, job.PID.value_or(0), err);
  }
}

}  // namespace kivet
