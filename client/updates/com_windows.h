// COM automation for the Windows Update source: owners of IDispatch, VARIANT and BSTR that
// release on every way out, the process-wide keeper of the multithreaded apartment, and
// automation::Object over IDispatch. Included only by Windows sources.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/updates/automation.h"
#include "lib/sync/context.h"

namespace kivet::com {

// Owns one reference to an IDispatch.
class DispatchPtr {
 public:
  DispatchPtr() = default;
  explicit DispatchPtr(IDispatch* p) : p_(p) {}  // takes over the caller's reference
  ~DispatchPtr() { reset(); }
  DispatchPtr(const DispatchPtr&) = delete;
  DispatchPtr& operator=(const DispatchPtr&) = delete;
  IDispatch* get() const { return p_; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  IDispatch* p_ = nullptr;
};

// Owns a VARIANT: cleared (which releases an object or frees a string in it) once.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }

 private:
  VARIANT v_;
};

// Owns a BSTR (the texts of an EXCEPINFO, for one).
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* out() { return &s_; }
  BSTR get() const { return s_; }

 private:
  BSTR s_ = nullptr;
};

// Keeps one thread with COM initialised for multithreaded use while it has users, and runs
// the queries on it. A Windows Update search cannot be interrupted and may take minutes, so a
// caller whose run ends stops waiting for it; the search then finishes on this thread, which
// ends once it has neither users nor work. The keeper lives as long as the process: a search
// still running at exit ends with the process.
class Keeper {
 public:
  static Keeper& Instance();
  // Starts the thread for the first user; error when COM cannot be initialised on it.
  kv::Error Add();
  // The last user lets the thread end once its work is done.
  void Remove();
  // Runs job on the thread; false when ctx ended first (the job still runs to its end). Needs
  // a user.
  bool Run(std::function<void()> job, const kv::ContextPtr& ctx);

 private:
  void serve();

  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  int users_ = 0;
  bool running_ = false;  // the thread serves (set until it decided to end)
  bool ready_ = false;
  HRESULT hr_ = S_OK;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;  // an ended one is joined by the next Add
};

// One user of the keeper for the life of the object.
class KeeperUser {
 public:
  KeeperUser() : err_(Keeper::Instance().Add()) {}
  ~KeeperUser() {
    if (!err_) Keeper::Instance().Remove();
  }
  const kv::Error& error() const { return err_; }

 private:
  kv::Error err_;
};

// The text of a failed automation call: the exception's own description when it raised one.
kv::Error AutomationError(HRESULT hr, EXCEPINFO* info);

// An automation::Object over one IDispatch reference.
class DispatchObject : public automation::Object {
 public:
  explicit DispatchObject(IDispatch* p) : p_(p) {}
  kv::Result<automation::Value> Call(const std::string& method, std::vector<automation::Value> args) override;
  kv::Result<automation::Value> Get(const std::string& property, std::vector<automation::Value> args) override;

 private:
  kv::Result<automation::Value> invoke(const std::string& name, WORD flags, std::vector<automation::Value>& args);
  DispatchPtr p_;
};

// Objects made by their ProgID, each seen through IDispatch.
class Automation : public automation::Automation {
 public:
  kv::Result<std::unique_ptr<automation::Object>> Create(const std::string& progID) override;
};

}  // namespace kivet::com
