// The Windows Update source: the COM walk of automation.cpp over IDispatch.
#include <cstdio>

#include "lib/sync/chan.h"

#include "client/system/windows/win32.h"
#include "client/updates/com_windows.h"
#include "client/updates/package_manager.h"
#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"

namespace kivet {

namespace com {

Keeper& Keeper::Instance() {
  static Keeper* k = new Keeper;  // never destroyed, see the class
  return *k;
}

// Counts a user in and makes sure the apartment thread runs. The first user starts it and waits
// until serve() has published the outcome of CoInitializeEx; later ones return at once. On failure
// the count is taken back and the thread joined, so the next Add starts afresh.
kv::Error Keeper::Add() {
  std::unique_lock lk(mu_);
  users_++;  // before the thread starts, which ends at once without users
  if (!running_) {
    if (thread_.joinable()) {
      // It has decided to end and only uninitialises COM: a short wait.
      lk.unlock();
      thread_.join();
      lk.lock();
    }
    // Clears what an earlier thread left; otherwise the wait would pass at once and read that
    // thread's hr_.
    ready_ = false;
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    // The wait gives up mu_, which serve() needs to publish its result.
    cv_.wait(lk, [this] { return ready_; });
    if (FAILED(hr_)) {
      running_ = false;
      users_--;
      lk.unlock();
      thread_.join();
      return kv::Error(kv::WinErrorText(static_cast<unsigned long>(hr_)));
    }
  }
  return {};
}

// Only wakes the thread and does not wait for its end. The next Add joins it if it has ended.
void Keeper::Remove() {
  std::lock_guard lk(mu_);
  if (users_ > 0) users_--;
  cv_.notify_all();
}

// Needs a counted user for the whole call, since without the thread nothing empties the queue.
// False means that ctx ended first; the job is not withdrawn and still runs later, so whatever it
// captures must outlive the caller.
bool Keeper::Run(std::function<void()> job, const kv::ContextPtr& ctx) {
  // Shared with the job, which may signal after Run has returned. The one slot of buffer lets it
  // do so without a receiver.
  auto done = std::make_shared<kv::Chan<bool>>(1);
  {
    std::lock_guard lk(mu_);
    jobs_.push_back([job = std::move(job), done] {
      job();
      (void)done->trySend(true);
    });
    cv_.notify_all();
  }
  return done->recv(ctx).has_value();
}

void Keeper::serve() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_lock lk(mu_);
  hr_ = hr;
  ready_ = true;
  cv_.notify_all();
  // A failed initialisation must not be balanced by CoUninitialize.
  if (FAILED(hr)) return;
  for (;;) {
    cv_.wait(lk, [this] { return !jobs_.empty() || users_ == 0; });
    // Reached with an empty queue only when no users are left, so queued jobs are still run after
    // the last user has gone.
    if (jobs_.empty()) break;
    // Taken out of the queue before unlocking, so that Run can add jobs while this one works.
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    try {
      job();
    } catch (...) {
      // A job reports through its own state; nothing may end this thread early.
    }
    lk.lock();
  }
  // Set under the lock that also covers the decision to end, so an Add that follows knows it needs
  // a new thread.
  running_ = false;
  lk.unlock();
  CoUninitialize();
}

// Picks the most telling text: the description given by the object, then the message for scode if
// that is a failure, then the one for hr. It takes over the strings in info and sets the pointers
// there to null, so they are freed once.
kv::Error AutomationError(HRESULT hr, EXCEPINFO* info) {
  if (hr == DISP_E_EXCEPTION && info) {
    // The object may postpone filling in the strings; they must be fetched before they are read.
    if (info->pfnDeferredFillIn) info->pfnDeferredFillIn(info);
    Bstr source, description, help;
    *source.out() = info->bstrSource;
    *description.out() = info->bstrDescription;
    *help.out() = info->bstrHelpFile;
    info->bstrSource = info->bstrDescription = info->bstrHelpFile = nullptr;
    if (description.get() && *description.get()) {
      return kv::Error(system::win32::Narrow(std::wstring(description.get(), SysStringLen(description.get()))));
    }
    if (FAILED(info->scode)) hr = info->scode;
  }
  std::string text = kv::WinErrorText(static_cast<unsigned long>(hr));
  // A text that starts with "error " means the system knows no message for the code. 0x8024FFFF
  // then becomes "automation error 0x8024ffff".
  if (text.starts_with("error ")) text = kv::Sprintf("automation error 0x%08x", static_cast<unsigned long>(hr));
  return kv::Error(text);
}

namespace {

// The argument list of an invocation: DISPPARAMS takes its arguments last first.
kv::Error toVariant(automation::Value& from, VARIANT* to) {
  if (auto* b = std::get_if<bool>(&from.v)) {
    to->vt = VT_BOOL;
    to->boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (auto* n = std::get_if<int64_t>(&from.v)) {
    to->vt = VT_I4;
    // The value has to fit in 32 bits, which is what VT_I4 carries.
    to->lVal = static_cast<LONG>(*n);
  } else if (auto* s = std::get_if<std::string>(&from.v)) {
    std::wstring w = system::win32::Widen(*s);
    to->vt = VT_BSTR;
    to->bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    if (!to->bstrVal) return kv::Error("out of memory");
  } else if (!std::holds_alternative<std::monostate>(from.v)) {
    // Objects cannot be passed as arguments. An empty value passes and leaves the VARIANT as it
    // was.
    return kv::Error("automation: unsupported argument");
  }
  return {};
}

// Types not listed here, and a null object pointer, give an empty Value rather than an error.
automation::Value fromVariant(VARIANT* v) {
  automation::Value out;
  switch (v->vt) {
    case VT_BOOL:
      out.v = v->boolVal != VARIANT_FALSE;
      break;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_I8: {
      Variant n;
      // Widening to 64 bits lets one conversion serve all integer types, and large unsigned values
      // stay positive.
      if (SUCCEEDED(VariantChangeType(n.get(), v, 0, VT_I8))) out.v = static_cast<int64_t>(n.get()->llVal);
      break;
    }
    case VT_BSTR:
      // A null BSTR counts as an empty string by COM convention. The length is taken from the
      // BSTR, so embedded zeros survive.
      out.v = v->bstrVal ? system::win32::Narrow(std::wstring(v->bstrVal, SysStringLen(v->bstrVal))) : std::string();
      break;
    case VT_DISPATCH:
      if (v->pdispVal) {
        // The reference moves into the object; the VARIANT no longer holds it.
        out.v = std::unique_ptr<automation::Object>(std::make_unique<DispatchObject>(v->pdispVal));
        v->pdispVal = nullptr;
        v->vt = VT_EMPTY;
      }
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

kv::Result<automation::Value> DispatchObject::Call(const std::string& method, std::vector<automation::Value> args) {
  return invoke(method, DISPATCH_METHOD, args);
}

kv::Result<automation::Value> DispatchObject::Get(const std::string& property, std::vector<automation::Value> args) {
  return invoke(property, DISPATCH_PROPERTYGET, args);
}

// Looks up the name's DISPID on each call, then invokes it. Failures of either step come back as
// errors with readable text.
kv::Result<automation::Value> DispatchObject::invoke(const std::string& name, WORD flags,
                                                     std::vector<automation::Value>& args) {
  std::wstring wide = system::win32::Widen(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = p_.get()->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return AutomationError(hr, nullptr);
  std::vector<Variant> params(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Fills from the back: of three arguments, the first lands in params[2] and the last in
    // params[0].
    if (auto err = toVariant(args[i], params[args.size() - 1 - i].get())) return err;
  }
  std::vector<VARIANT> raw(params.size());
  // Plain bitwise copies, because Invoke wants a contiguous VARIANT array. params still owns the
  // contents and has to outlive the call; raw is not cleared.
  for (size_t i = 0; i < params.size(); ++i) raw[i] = *params[i].get();
  DISPPARAMS dp{raw.empty() ? nullptr : raw.data(), nullptr, static_cast<UINT>(raw.size()), 0};
  Variant result;
  EXCEPINFO info{};
  UINT argErr = 0;
  hr = p_.get()->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result.get(), &info, &argErr);
  if (FAILED(hr)) return AutomationError(hr, &info);
  return fromVariant(result.get());
}

kv::Result<std::unique_ptr<automation::Object>> Automation::Create(const std::string& progID) {
  std::wstring wide = system::win32::Widen(progID);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr)) return AutomationError(hr, nullptr);
  IUnknown* unknown = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                        reinterpret_cast<void**>(&unknown));
  if (FAILED(hr)) return AutomationError(hr, nullptr);
  IDispatch* dispatch = nullptr;
  hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  // Released before hr is checked, so the reference is dropped on both paths.
  unknown->Release();
  if (FAILED(hr)) return AutomationError(hr, nullptr);
  return std::unique_ptr<automation::Object>(std::make_unique<DispatchObject>(dispatch));
}

}  // namespace com

namespace {

class WindowsPackageManager : public PackageManager {
 public:
  bool IsAvailable(const kv::ContextPtr&) override { return true; }
  kv::Result<UpdatesStatus> GetUpdatesStatus(const kv::ContextPtr& ctx, const Logger&) override {
    // Keeps the keeper's thread alive until this call returns.
    com::KeeperUser user;
    if (user.error()) return user.error();
    // Written by the keeper's thread before it signals; read only after the signal.
    auto result = std::make_shared<kv::Result<UpdatesStatus>>(kv::Error("no result"));
    bool finished = com::Keeper::Instance().Run(
        [result] {
          // Created inside the job, so the COM objects of the walk are made and released on the
          // keeper's thread.
          com::Automation a;
          *result = automation::QueryWindowsUpdates(a);
        },
        ctx);
    // After a cancelled wait the job may still be writing to the result, so it is left unread; the
    // shared pointer keeps it alive for the job.
    if (!finished) return ctx->err();
    return *result;
  }
  std::string TypeName() const override { return "WindowsPackageManager"; }
};

}  // namespace

std::vector<std::shared_ptr<PackageManager>> PackageManagers() { return {std::make_shared<WindowsPackageManager>()}; }

}  // namespace kivet
