/*
 * Finds programs by PATH and PATHEXT and runs them with CreateProcessW, collecting their output
 * through pipes. Run starts the child suspended, puts it in a job object and only then lets it go,
 * so that its descendants belong to the job as well. It then closes its own write ends, reads both
 * streams to their end, waits for the process and builds the error from the exit code. When the
 * context ends, a callback ends the job and sets a flag under a mutex, which decides whether the
 * context's error replaces the exit code.
 */
#include <windows.h>

#include <mutex>
#include <thread>

#include "client/system/command_runner.h"
#include "client/system/win_facts.h"
#include "client/system/windows/win32.h"
#include "lib/base/format.h"

namespace kivet::system {
namespace {

using win32::ErrorFrom;
using win32::Handle;

// A folder whose name looks like a program, such as "tool.exe", does not count.
bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Empty parts are dropped and one pair of enclosing quotes is removed: a;;"b c" split at ';' gives
// a and b c.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

// The wide form: the narrow getenv gives the ANSI code page, and PATH often names folders
// with non-ASCII names.
std::string env(const char* name) {
  std::wstring wname = win32::Widen(name);
  // With no buffer the call returns the size including the terminator, or 0 when the variable is
  // not set.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Another thread may grow the value between the calls; a few attempts catch up with it.
  for (int attempt = 0; n > 0 && attempt < 4; ++attempt) {
    std::wstring v(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
    // Success returns the length without the terminator, a short buffer the size needed with it.
    // For "abc" n is 4 and got is 3; had the value grown to ten characters, got would be 11 and
    // the next round would use that.
    if (got < n) {
      v.resize(got);
      return win32::Narrow(v);
    }
    n = got;
  }
  return "";
}

// Reads a pipe to its end.
void readAll(HANDLE h, std::string& sink) {
  char buf[8192];
  // Once the last write end is closed, ReadFile fails and the loop ends; that is the normal end of
  // a pipe.
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) sink.append(buf, n);
}

class WindowsRunner : public CommandRunner {
 public:
  kv::Result<std::string> LookPath(const std::string& name) override {
    kv::Error notFound(kv::Sprintf("exec: %q: executable file not found in %%PATH%%", name));
    if (name.empty()) return notFound;
    std::vector<std::string> exts = split(env("PATHEXT"), ';');
    if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
    size_t slash = name.find_last_of("/\\:");
    // Only a dot in the last path component counts: "C:\my.dir\tool" has no extension, so it is
    // tried with the suffixes alone.
    bool hasExt = name.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
    auto probe = [&](const std::string& base) -> std::string {
      if (hasExt && isFile(win32::Widen(base))) return base;
      // The order of PATHEXT decides between files that differ only in their extension. A name
      // with a dot gets here too when no such file exists, so "tool.v2" can still find
      // "tool.v2.exe".
      for (const auto& e : exts) {
        if (isFile(win32::Widen(base + e))) return base + e;
      }
      return "";
    };
    if (name.find_first_of("/\\:") != std::string::npos) {
      std::string found = probe(name);
      if (!found.empty()) return found;
      return notFound;
    }
    for (const auto& dir : split(env("PATH"), ';')) {
      std::string found = probe(dir + "\\" + name);
      if (!found.empty()) return found;
    }
    return notFound;
  }

  RunOutput Run(const kv::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args,
                bool mergeStderr) override {
    RunOutput res;
    if (ctx && ctx->done()) {
      res.error = ctx->err();
      return res;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
        (!mergeStderr && !CreatePipe(errRead.out(), errWrite.out(), &inherit, 0))) {
      res.error = ErrorFrom("CreatePipe", GetLastError());
      return res;
    }
    // The pipes are created inheritable for the child's sake; the read ends belong to this process
    // alone.
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    if (errRead) SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

    // The job ends everything the program starts when the context ends.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // The last job handle closes when Run returns, so processes that the program left behind end
    // then at the latest.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job) SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // Only the three standard handles reach the child.
    HANDLE inherited[3] = {nul.get(), outWrite.get(), mergeStderr ? outWrite.get() : errWrite.get()};
    SIZE_T attrSize = 0;
    // The first call only asks for the size; the second fills the buffer, which must live until
    // the list is deleted.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<uint8_t> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    // The list refers to the inherited array and does not copy it, so the array must live until
    // the process is created. Merged runs pass two entries, as the third repeats the second.
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              (mergeStderr ? 2 : 3) * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inherited[0];
    si.StartupInfo.hStdOutput = inherited[1];
    si.StartupInfo.hStdError = inherited[2];
    si.lpAttributeList = attrs;

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // CreateProcessW may write to the command line, so it gets a modifiable buffer of its own.
    std::wstring cmdline = win32::Widen(WindowsCommandLine(argv));
    std::wstring app = win32::Widen(program);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &si.StartupInfo, &pi);
    // Read at once, because the cleanup call below could overwrite the last error.
    DWORD startErr = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    if (!ok) {
      res.error = ErrorFrom("fork/exec " + program, startErr);
      return res;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    if (job) AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    // A write end left open here would keep readAll waiting after the child has ended.
    outWrite.reset();
    errWrite.reset();
    nul.reset();

    std::mutex killMu;
    bool killed = false;  // guarded by killMu
    {
      kv::ScopedCallback onCancel(ctx, [&] {
        std::lock_guard lk(killMu);
        // A terminated job gives exit code 1, which a program may also return by itself; the flag
        // tells the two apart.
        killed = true;
        if (job) TerminateJobObject(job.get(), 1);
        else TerminateProcess(process.get(), 1);
      });
      std::jthread errReader;
      // Standard error gets its own thread: reading the streams one after the other could stall a
      // child that fills the second pipe. Each thread appends to its own string, so no lock is
      // needed.
      if (errRead) errReader = std::jthread([&] { readAll(errRead.get(), res.err); });
      readAll(outRead.get(), res.out);
      if (errReader.joinable()) errReader.join();
      // A program may close its output and run on, so the end of the pipes is not its exit.
      // Waiting inside this block keeps it cancellable.
      WaitForSingleObject(process.get(), INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    bool wasKilled;
    {
      std::lock_guard lk(killMu);
      wasKilled = killed;
    }
    if (wasKilled && ctx && ctx->err()) {
      res.error = ctx->err();
    } else if (code != 0) {
      res.error = kv::Errorf("exit status %d", code);
    }
    return res;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> NewCommandRunner() { return std::make_shared<WindowsRunner>(); }

}  // namespace kivet::system
