#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "client/system/cmd_executor.h"
#include "client/system/process_registry.h"
#include "client/system/command_runner.h"
#include "client/system/windows/win32.h"
#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"

namespace kivet::system {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) out.push_back(kv::UTF8FromWide(p));
  FreeEnvironmentStringsW(block);
  return out;
}

bool IsNonDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(kv::WideFromUTF8(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

using Clock = std::chrono::steady_clock;
using win32::Handle;

// Each read hands at most this much to a writer.
constexpr DWORD kCopyChunk = 64 * 1024;
// How long the pipes may stay silent after the process has ended before the outcome is given
// without them: something it started may hold them for ever.
constexpr auto kOrphanGrace = std::chrono::seconds(1);

kv::Error winError(const std::string& what, DWORD code) { return kv::Error(what + ": " + kv::WinErrorText(code)); }

// Owns the attribute list that restricts what the child inherits.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_.resize(size);
    if (InitializeProcThreadAttributeList(get(), count, 0, &size)) ready_ = true;
  }
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }
  bool ready() const { return ready_; }

 private:
  std::vector<uint8_t> buf_;
  bool ready_ = false;
};

bool hasDirectory(const std::string& program) { return program.find_first_of("\\/:") != std::string::npos; }

}  // namespace

// One started process: a reader thread per output pipe, and a supervisor that waits for the
// process, lets the readers finish and records the outcome.
class RunningProcess {
 public:
  RunningProcess(Handle process, Handle job, Handle out, Handle err, OutputWriter outWriter, OutputWriter errWriter,
                 kv::ContextPtr ctx)
      : process_(std::move(process)), job_(std::move(job)), ctx_(std::move(ctx)) {
    streams_[0].pipe = std::move(out);
    streams_[0].writer = std::move(outWriter);
    streams_[1].pipe = std::move(err);
    streams_[1].writer = std::move(errWriter);
  }
  ~RunningProcess() { join(); }
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  void startThreads() {
    std::lock_guard lk(joinMu_);
    readers_[0] = std::jthread([this] { read(streams_[0]); });
    readers_[1] = std::jthread([this] { read(streams_[1]); });
    supervisor_ = std::jthread([this] { supervise(); });
  }

  kv::Error wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
    return outcome_;
  }

  // The outcome is known and no thread is left running.
  bool finished() {
    std::lock_guard lk(mu_);
    return done_ && readersDone_ == 2;
  }

  void joinSupervisor() {
    std::lock_guard lk(joinMu_);
    if (supervisor_.joinable()) supervisor_.join();
  }

  void join() {
    std::lock_guard lk(joinMu_);
    for (auto* t : {&supervisor_, &readers_[0], &readers_[1]}) {
      if (t->joinable()) t->join();
    }
  }

  // Ends the process and everything in its job.
  void kill() {
    if (job_) TerminateJobObject(job_.get(), 1);
    else TerminateProcess(process_.get(), 1);
  }

 private:
  struct Stream {
    Handle pipe;  // read end; used by its reader only
    // mu guards writer and failed; the supervisor drops the writer under it once the outcome
    // is known, so no writer is called afterwards.
    std::mutex mu;
    OutputWriter writer;
    bool failed = false;
  };

  void read(Stream& s) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kCopyChunk]);
    DWORD n = 0;
    // A zero-byte write by the child reads as a success of zero bytes; the end is a failure.
    while (buf && ReadFile(s.pipe.get(), buf.get(), kCopyChunk, &n, nullptr)) {
      if (n > 0) deliver(s, buf.get(), n);
    }
    s.pipe.reset();
    {
      std::lock_guard lk(mu_);
      ++readersDone_;
      lastActivity_ = Clock::now();
    }
    cv_.notify_all();
  }

  void deliver(Stream& s, const char* data, DWORD n) {
    std::lock_guard slk(s.mu);
    if (!s.writer || s.failed) return;
    {
      std::lock_guard lk(mu_);
      ++delivering_;
    }
    kv::Error err;
    try {
      err = s.writer(std::string_view(data, n));
    } catch (...) {
      err = kv::Error("output writer failed");
    }
    if (err) s.failed = true;
    {
      std::lock_guard lk(mu_);
      --delivering_;
      lastActivity_ = Clock::now();
      if (err && !writerErr_) writerErr_ = err;
    }
    cv_.notify_all();
  }

  void supervise() {
    {
      kv::ScopedCallback onCancel(ctx_, [this] { kill(); });
      WaitForSingleObject(process_.get(), INFINITE);
      std::unique_lock lk(mu_);
      lastActivity_ = Clock::now();
      for (;;) {
        if (readersDone_ == 2) break;
        auto quietUntil = lastActivity_ + kOrphanGrace;
        if (delivering_ == 0 && Clock::now() >= quietUntil) break;
        cv_.wait_until(lk, delivering_ == 0 ? quietUntil : Clock::now() + kOrphanGrace);
      }
    }
    for (auto& s : streams_) {
      std::lock_guard slk(s.mu);
      s.writer = nullptr;
    }
    DWORD code = 0;
    kv::Error outcome;
    if (!GetExitCodeProcess(process_.get(), &code)) {
      outcome = winError("GetExitCodeProcess", GetLastError());
    } else if (code != 0) {
      outcome = kv::Error("exit status " + std::to_string(code));
    }
    {
      std::lock_guard lk(mu_);
      if (!outcome) outcome = writerErr_;
      outcome_ = std::move(outcome);
      done_ = true;
    }
    cv_.notify_all();
  }

  Handle process_;
  Handle job_;  // may be empty: the process is then ended alone
  kv::ContextPtr ctx_;
  Stream streams_[2];

  // mu_ guards the fields below.
  std::mutex mu_;
  std::condition_variable cv_;
  int readersDone_ = 0;
  int delivering_ = 0;
  Clock::time_point lastActivity_{};
  kv::Error writerErr_;
  bool done_ = false;
  kv::Error outcome_;

  // joinMu_ guards the threads: Wait and the executor's clean-up may both join them.
  std::mutex joinMu_;
  std::jthread readers_[2];
  std::jthread supervisor_;
};

struct CmdExecutorImpl::Processes : ProcessRegistry<RunningProcess> {};

CmdExecutorImpl::CmdExecutorImpl(Logger logger)
    : logger_(std::move(logger)), processes_(std::make_unique<Processes>()) {}

// The registry kills what still runs and joins every process's threads.
CmdExecutorImpl::~CmdExecutorImpl() = default;

kv::Error CmdExecutorImpl::Start(Cmd& cmd) {
  if (cmd.running) return kv::Error("exec: already started");
  if (cmd.Ctx && cmd.Ctx->done()) return cmd.Ctx->err();
  processes_->prune();

  std::string program = cmd.Program;
  if (!hasDirectory(program)) {
    auto found = NewCommandRunner()->LookPath(program);
    if (!found.ok()) return found.error();
    program = found.value();
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
      !CreatePipe(errRead.out(), errWrite.out(), &inherit, 0)) {
    return winError("pipe", GetLastError());
  }
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nul) return winError("open NUL", GetLastError());

  // Closing the job (or terminating it) ends everything the program started.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return winError("job object", GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return winError("job object", GetLastError());
  }

  // Only the three standard handles reach the child.
  HANDLE inherited[3] = {nul.get(), outWrite.get(), errWrite.get()};
  AttributeList attrs(1);
  if (!attrs.ready() || !UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                   sizeof inherited, nullptr, nullptr)) {
    return winError("process attributes", GetLastError());
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherited[0];
  si.StartupInfo.hStdOutput = inherited[1];
  si.StartupInfo.hStdError = inherited[2];
  si.lpAttributeList = attrs.get();

  std::string line;
  if (cmd.CmdLine) {
    line = *cmd.CmdLine;
  } else {
    line = QuoteWindowsArg(cmd.Program);
    for (const auto& a : cmd.Args) line += " " + QuoteWindowsArg(a);
  }
  std::wstring app = kv::WideFromUTF8(program);
  std::wstring wline = kv::WideFromUTF8(line);
  std::wstring dir = kv::WideFromUTF8(cmd.Dir);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes the job.
  BOOL ok = CreateProcessW(app.c_str(), wline.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  if (!ok) return winError("fork/exec " + program, GetLastError());
  Handle process(pi.hProcess), thread(pi.hThread);
  // An agent already in a job that forbids nesting leaves the process alone in its own.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    logger_.Debugf("could not put the process into a job object: %s", kv::LastWinErrorText());
    job.reset();
  }
  ResumeThread(thread.get());
  outWrite.reset();
  errWrite.reset();
  nul.reset();

  auto p = std::make_shared<RunningProcess>(std::move(process), std::move(job), std::move(outRead), std::move(errRead),
                                            cmd.Stdout, cmd.Stderr, cmd.Ctx);
  cmd.Pid = static_cast<int>(pi.dwProcessId);
  cmd.running = p;
  processes_->add(p);
  p->startThreads();
  return {};
}

kv::Error CmdExecutorImpl::Wait(Cmd& cmd) {
  if (!cmd.running) return kv::Error("exec: not started");
  kv::Error err = cmd.running->wait();
  cmd.running->joinSupervisor();
  return err;
}

}  // namespace kivet::system
