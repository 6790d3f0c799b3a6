#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <thread>
#include <utility>

#include "cmd/kivet/servicemanagement/service.h"
#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"
#include "share/logger/logger.h"

namespace kivet::servicemanagement {

namespace {

constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr auto kPollEvery = std::chrono::milliseconds(50);
// A service that ignores the stop control must not hold the command forever.
constexpr auto kStopLimit = std::chrono::seconds(30);

// Owns a handle of the service manager or of one service.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Owns an open registry key.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (h_) ::RegCloseKey(h_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

kv::Error lastError(std::string_view what) { return kv::Errorf("%s: %s", what, kv::LastWinErrorText()); }
kv::Error codeError(std::string_view what, LSTATUS code) {
  return kv::Errorf("%s: %s", what, kv::WinErrorText(static_cast<unsigned long>(code)));
}

kv::Result<ScHandle> connectManager() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return lastError("failed to connect to the service manager");
  return scm;
}

kv::Result<ScHandle> openService(const ScHandle& scm, const ServiceDefinition& d, DWORD access) {
  ScHandle s(::OpenServiceW(scm.get(), kv::WideFromUTF8(d.name).c_str(), access));
  if (s) return s;
  if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return kv::Error("the service is not installed");
  return lastError("failed to open the service");
}

kv::Result<ServiceState> queryState(const ScHandle& s) {
  SERVICE_STATUS st{};
  if (!::QueryServiceStatus(s.get(), &st)) return lastError("could not query the service status");
  return static_cast<ServiceState>(st.dwCurrentState);
}

// Asks the service to stop. A service still starting cannot take the control yet: false then,
// and the caller asks again.
kv::Result<bool> sendStop(const ScHandle& s) {
  SERVICE_STATUS st{};
  if (::ControlService(s.get(), SERVICE_CONTROL_STOP, &st)) return true;
  DWORD code = ::GetLastError();
  if (code == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return false;
  if (code == ERROR_SERVICE_NOT_ACTIVE) return true;
  return kv::Errorf("could not send the stop control: %s", kv::WinErrorText(code));
}

// Polls until the service reports stopped; stopSent false means the stop control still has to
// reach it.
kv::Error waitStopped(const ScHandle& s, bool stopSent) {
  const auto limit = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    auto state = queryState(s);
    if (!state) return state.error();
    if (!KeepWaitingForStop(state.value())) return {};
    if (!stopSent && state.value() != ServiceState::kStopPending) {
      auto sent = sendStop(s);
      if (!sent) return sent.error();
      stopSent = sent.value();
    }
    if (std::chrono::steady_clock::now() >= limit) return kv::Error("timeout waiting for service to stop");
    std::this_thread::sleep_for(kPollEvery);
  }
}

// The event-log source under the service name, with the system's generic message file.
kv::Error installEventSource(const std::string& name) {
  RegKey key;
  std::wstring path = std::wstring(kEventLogKey) + kv::WideFromUTF8(name);
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return codeError("failed to register the event-log source", rc);
  const wchar_t file[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  const DWORD custom = 1;
  rc = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file),
                        sizeof file);
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                          sizeof types);
  }
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom),
                          sizeof custom);
  }
  if (rc != ERROR_SUCCESS) return codeError("failed to register the event-log source", rc);
  return {};
}

kv::Error removeEventSource(const std::string& name) {
  std::wstring path = std::wstring(kEventLogKey) + kv::WideFromUTF8(name);
  LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return codeError("failed to remove the event-log source", rc);
  return {};
}

void printLine(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

kv::Error install(const ScHandle& scm, const ServiceDefinition& d) {
  if (ScHandle existing(::OpenServiceW(scm.get(), kv::WideFromUTF8(d.name).c_str(), SERVICE_QUERY_STATUS));
      existing) {
    return kv::Errorf("service %s already exists", d.name);
  }
  std::wstring cmdline = kv::WideFromUTF8(JoinCommandLine(d.program, d.arguments));
  std::wstring user = kv::WideFromUTF8(d.user);
  ScHandle s(::CreateServiceW(scm.get(), kv::WideFromUTF8(d.name).c_str(), kv::WideFromUTF8(d.displayName).c_str(),
                              SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, cmdline.c_str(), nullptr, nullptr, nullptr,
                              user.empty() ? nullptr : user.c_str(), nullptr));
  if (!s) {
    if (::GetLastError() == ERROR_SERVICE_EXISTS) return kv::Errorf("service %s already exists", d.name);
    return lastError("failed to create the service");
  }
  // A registration left half done would block the next install: undo it on every failure.
  auto undo = [&](kv::Error err) {
    ::DeleteService(s.get());
    return err;
  };
  std::wstring description = kv::WideFromUTF8(d.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    return undo(lastError("failed to set the service description"));
  }
  if (auto err = installEventSource(d.name)) return undo(err);
  printLine("Service installed");
  return {};
}

kv::Error uninstall(const ScHandle& scm, const ServiceDefinition& d) {
  auto s = openService(scm, d, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!s) return s.error();
  auto state = queryState(s.value());
  if (!state) return state.error();
  switch (UninstallStepFor(state.value())) {
    case UninstallStep::kStopThenWait: {
      auto sent = sendStop(s.value());
      if (!sent) return sent.error();
      if (auto err = waitStopped(s.value(), sent.value())) return err;
      break;
    }
    case UninstallStep::kWait:
      if (auto err = waitStopped(s.value(), true)) return err;
      break;
    case UninstallStep::kRemove:
      break;
  }
  if (!::DeleteService(s->get())) return lastError("failed to delete the service");
  if (auto err = removeEventSource(d.name)) return err;
  printLine("Service uninstalled");
  return {};
}

kv::Error start(const ScHandle& scm, const ServiceDefinition& d) {
  auto s = openService(scm, d, SERVICE_START);
  if (!s) return s.error();
  if (!::StartServiceW(s->get(), 0, nullptr)) return lastError("could not start the service");
  printLine("Service started");
  return {};
}

kv::Error stop(const ScHandle& scm, const ServiceDefinition& d) {
  auto s = openService(scm, d, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!s) return s.error();
  SERVICE_STATUS st{};
  if (!::ControlService(s->get(), SERVICE_CONTROL_STOP, &st)) return lastError("could not send the stop control");
  if (auto err = waitStopped(s.value(), true)) return err;
  printLine("Service stopped");
  return {};
}

// The client as the dispatcher drives it.
class serviceWrapper {
 public:
  explicit serviceWrapper(Client* client) : client_(client) {}
  serviceWrapper(const serviceWrapper&) = delete;
  serviceWrapper& operator=(const serviceWrapper&) = delete;
  // The run outlives Stop; it ends soon after the client's close, and is joined before the
  // client goes.
  ~serviceWrapper() {
    if (run_.joinable()) run_.join();
  }

  // The client's run on a token of its own; returns at once.
  kv::Error Start() {
    if (!client_) return {};
    run_ = std::thread([client = client_] {
      auto token = kv::Context::WithCancel(kv::Context::Background());
      if (auto err = client->Run(token)) PlainLogf("%v", err);
      token->cancel();
    });
    return {};
  }
  kv::Error Stop() { return client_ ? client_->Close() : kv::Error(); }

 private:
  Client* client_;
  std::thread run_;
};

// The one service of this process, for the dispatcher's callbacks that take no context.
struct ServiceRun {
  std::wstring name;
  serviceWrapper* wrapper = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  HANDLE stopRequested = nullptr;
  kv::Error err;
};
ServiceRun* g_service = nullptr;

void report(DWORD state, DWORD accepted, DWORD exitCode = NO_ERROR) {
  static DWORD checkpoint = 0;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = accepted;
  st.dwWin32ExitCode = exitCode;
  st.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++checkpoint : 0;
  st.dwWaitHint = pending ? 10000 : 0;
  ::SetServiceStatus(g_service->status, &st);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(g_service->stopRequested);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  g_service->status = ::RegisterServiceCtrlHandlerExW(g_service->name.c_str(), controlHandler, nullptr);
  if (!g_service->status) {
    g_service->err = lastError("failed to register the service control handler");
    return;
  }
  report(SERVICE_START_PENDING, 0);
  if (auto err = g_service->wrapper->Start()) {
    g_service->err = err;
    report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ::WaitForSingleObject(g_service->stopRequested, INFINITE);
  report(SERVICE_STOP_PENDING, 0);
  g_service->err = g_service->wrapper->Stop();
  report(SERVICE_STOPPED, 0, g_service->err ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR);
}

}  // namespace

kv::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError("failed to get executable path");
    if (n < buf.size()) return kv::UTF8FromWide(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// The service manager starts its services itself: the parent of a service run is services.exe.
bool IsInteractive() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  bool interactive = true;
  e.dwSize = sizeof e;
  for (BOOL ok = parent ? ::Process32FirstW(snap, &e) : FALSE; ok; ok = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) interactive = _wcsicmp(e.szExeFile, L"services.exe") != 0;
  }
  ::CloseHandle(snap);
  return interactive;
}

kv::Error HandleServiceCommand(const ServiceDefinition& service, const std::string& command) {
  auto scm = connectManager();
  if (!scm) return scm.error();
  if (command == "install") return install(scm.value(), service);
  if (command == "uninstall") return uninstall(scm.value(), service);
  if (command == "start") return start(scm.value(), service);
  if (command == "stop") return stop(scm.value(), service);
  return kv::Error("Unknown service command");
}

kv::Error RunAsService(Client& client, const std::string& configPath) {
  auto program = ExecutablePath();
  if (!program) return program.error();
  auto service = MakeDefinition(program.value(), configPath, "");
  if (!service) return service.error();
  serviceWrapper wrapper(&client);
  ServiceRun run;
  run.name = kv::WideFromUTF8(service->name);
  run.wrapper = &wrapper;
  run.stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!run.stopRequested) return lastError("failed to create the stop event");
  g_service = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
  kv::Error err;
  if (!::StartServiceCtrlDispatcherW(table)) err = lastError("failed to run the service dispatcher");
  g_service = nullptr;
  ::CloseHandle(run.stopRequested);
  return err ? err : run.err;
}

}  // namespace kivet::servicemanagement
