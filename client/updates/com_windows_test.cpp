// The IDispatch side of the Windows Update walk: fake automation objects with real COM
// reference counts, failing at each call in turn; every reference handed out must come back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "lib/sync/chan.h"
#include <map>

#include "client/system/windows/win32.h"
#include "client/updates/com_windows.h"

namespace kivet::com {
namespace {

// One script is shared by all fake objects of a walk, so calls and references are counted over the
// whole object tree. failAt is a zero-based call index; its default of -1 never matches, because
// calls starts at 0.
struct Script {
  int calls = 0;
  int failAt = -1;
  long live = 0;  // references handed out and not yet released, over all objects
};

// A member answers by filling the result VARIANT.
using Member = std::function<void(Script&, DISPPARAMS*, VARIANT*)>;

// A COM object that deletes itself. It is born with one reference, which belongs to whoever
// receives it. AddRef and Release move two counts together: refs_ decides the object's lifetime,
// while live stays in the script and can still be read once the object is gone.
class FakeDispatch final : public IDispatch {
 public:
  // refs_ starts at 1 without an AddRef, so that first reference is added to live here.
  FakeDispatch(Script& s, std::map<std::wstring, Member> members) : s_(s), members_(std::move(members)) { s_.live++; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    s_.live++;
    return static_cast<ULONG>(++refs_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // Both counts change before the possible delete. After it neither s_ nor refs_ may be touched,
    // so the return value comes from the local copy.
    s_.live--;
    long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // A member's DISPID is its position in the map's sorted order, and Invoke walks to the same
  // position. In a collection Count is 0 and item is 1, because uppercase letters sort first. The
  // match is case-sensitive.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    int id = 0;
    for (const auto& m : members_) {
      if (m.first == names[0]) {
        ids[0] = id;
        return S_OK;
      }
      id++;
    }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* info, UINT*) override {
    // Counts Invoke calls only, not name lookups. With failAt 2 the third call fails, and the
    // counter still moves on, so at most one call fails per script.
    if (s_.calls++ == s_.failAt) {
      // The two strings pass to the caller, which has to free them; AutomationError does so.
      info->bstrDescription = SysAllocString(L"The search was refused");
      info->bstrSource = SysAllocString(L"fake");
      return DISP_E_EXCEPTION;
    }
    auto it = members_.begin();
    std::advance(it, id);
    it->second(s_, params, result);
    return S_OK;
  }

 private:
  // Private, so an object can end only through Release and cannot live on the stack.
  ~FakeDispatch() = default;
  Script& s_;
  std::map<std::wstring, Member> members_;
  long refs_ = 1;
};

// The object that make returns arrives with its first reference. The result VARIANT takes that
// over without an AddRef, so whoever reads the VARIANT must release or move it.
Member objectMember(std::function<IDispatch*(Script&, DISPPARAMS*)> make) {
  return [make](Script& s, DISPPARAMS* p, VARIANT* r) {
    r->vt = VT_DISPATCH;
    r->pdispVal = make(s, p);
  };
}
Member text(const wchar_t* t) {
  return [t](Script&, DISPPARAMS*, VARIANT* r) {
    r->vt = VT_BSTR;
    r->bstrVal = SysAllocString(t);
  };
}
Member flag(bool b) {
  return [b](Script&, DISPPARAMS*, VARIANT* r) {
    r->vt = VT_BOOL;
    r->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  };
}
Member count(long n) {
  return [n](Script&, DISPPARAMS*, VARIANT* r) {
    r->vt = VT_I4;
    r->lVal = n;
  };
}

// Each access to item builds a new object, so the walk owns a separate reference per element. The
// index is read as lVal because toVariant sends integers as VT_I4.
IDispatch* collection(Script& s, long n, std::function<IDispatch*(Script&, long)> item) {
  return new FakeDispatch(s, {{L"Count", count(n)}, {L"item", objectMember([item](Script& sc, DISPPARAMS* p) {
                                                       return item(sc, p->rgvarg[0].lVal);
                                                     })}});
}

// Update 0 has the categories Drivers and Security Updates, update 1 has only Drivers. The walk
// thus has to look past the first category to find the one security update of the two.
IDispatch* update(Script& s, long i) {
  return new FakeDispatch(
      s, {{L"Title", text(i == 0 ? L"Security rollup" : L"Driver")},
          {L"Description", count(5)},  // not text: read as ""
          {L"RebootRequired", flag(i == 0)},
          {L"Categories", objectMember([i](Script& sc, DISPPARAMS*) {
             return collection(sc, i == 0 ? 2 : 1, [i](Script& s2, long k) {
               return new FakeDispatch(s2, {{L"Name", text(i == 0 && k == 1 ? L"Security Updates" : L"Drivers")}});
             });
           })}});
}

class FakeAutomation : public automation::Automation {
 public:
  explicit FakeAutomation(Script& s) : s_(s) {}
  // The new object's first reference goes straight into the DispatchObject, which releases it when
  // destroyed. A progID other than the system info one yields the searcher.
  kv::Result<std::unique_ptr<automation::Object>> Create(const std::string& progID) override {
    IDispatch* d;
    if (progID == "Microsoft.Update.SystemInfo") {
      d = new FakeDispatch(s_, {{L"RebootRequired", flag(true)}});
    } else {
      d = new FakeDispatch(s_, {{L"CreateUpdateSearcher", objectMember([](Script& s, DISPPARAMS*) {
                                   return new FakeDispatch(s, {{L"Search", objectMember([](Script& s2, DISPPARAMS* p) {
                                                                 EXPECT_EQ(p->cArgs, 1u);
                                                                 EXPECT_EQ(p->rgvarg[0].vt, VT_BSTR);
                                                                 return new FakeDispatch(
                                                                     s2, {{L"Updates", objectMember([](Script& s3, DISPPARAMS*) {
                                                                             return collection(s3, 2, update);
                                                                           })}});
                                                               })}});
                                 })}});
    }
    return std::unique_ptr<automation::Object>(std::make_unique<DispatchObject>(d));
  }

 private:
  Script& s_;
};

// The first walk runs without a failure, checks the values read and measures how many Invoke calls
// a full walk makes. Each of those calls is then made to fail once in a fresh walk, which has to
// end with the fake's description as its error and with no live reference.
TEST(DispatchObjectTest, WalkReleasesEveryReferenceOnEveryWayOut) {
  Script probe;
  FakeAutomation all(probe);
  auto got = automation::QueryWindowsUpdates(all);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->UpdatesAvailable, 2);
  EXPECT_EQ(got->SecurityUpdatesAvailable, 1);
  EXPECT_TRUE(got->RebootPending);
  EXPECT_EQ((*got->UpdateSummaries)[0].Title, "Security rollup");
  EXPECT_EQ((*got->UpdateSummaries)[0].Description, "");
  // The status holds only plain values, so no object may still be alive although got is in scope.
  EXPECT_EQ(probe.live, 0);
  for (int i = 0; i < probe.calls; ++i) {
    SCOPED_TRACE("failing call " + std::to_string(i));
    Script s;
    s.failAt = i;
    FakeAutomation a(s);
    auto r = automation::QueryWindowsUpdates(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "The search was refused");
    EXPECT_EQ(s.live, 0);
  }
}

TEST(KeeperTest, UsersShareOneApartmentThread) {
  {
    // The second user finds the thread already running and only adds to the count.
    KeeperUser a, b;
    ASSERT_FALSE(a.error()) << a.error().text();
    ASSERT_FALSE(b.error());
    APTTYPE type;
    APTTYPEQUALIFIER q;
    // This thread never initialised COM: it belongs to the keeper's multithreaded apartment.
    ASSERT_EQ(CoGetApartmentType(&type, &q), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
  }
  // Both earlier users are gone by now, so the keeper's thread may have ended, be ending or not
  // have noticed yet. A new user has to get a working apartment in each case.
  KeeperUser again;
  EXPECT_FALSE(again.error());
}

TEST(KeeperTest, RunsJobsOnItsThreadAndLetsAnAbandonedOneFinish) {
  KeeperUser user;
  ASSERT_FALSE(user.error());
  DWORD caller = GetCurrentThreadId(), ran = 0;
  // Starts as STA so that the MTA expected below can only come from the job.
  APTTYPE type = APTTYPE_STA;
  ASSERT_TRUE(Keeper::Instance().Run(
      [&] {
        ran = GetCurrentThreadId();
        APTTYPEQUALIFIER q;
        (void)CoGetApartmentType(&type, &q);
      },
      kv::Context::Background()));
  EXPECT_NE(ran, caller);
  EXPECT_EQ(type, APTTYPE_MTA);

  // A job that outlasts its caller's run: the caller gets away at once.
  auto release = std::make_shared<kv::Chan<bool>>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  // Cancelled before Run is called, and the job blocks on release, so Run can return only through
  // the context. The job holds shared pointers because it outlives that call.
  ctx->cancel();
  EXPECT_FALSE(Keeper::Instance().Run(
      [release, finished] {
        (void)release->recv();
        *finished = true;
      },
      ctx));
  (void)release->trySend(true);
  // The next job queues behind it and still runs.
  EXPECT_TRUE(Keeper::Instance().Run([] {}, kv::Context::Background()));
  // Jobs run one at a time in queue order, so once the empty job has returned the abandoned one
  // has finished too.
  EXPECT_TRUE(*finished);
}

// The first code has a system message. The second has none and falls back to the hexadecimal form.
TEST(AutomationErrorTest, Texts) {
  EXPECT_EQ(AutomationError(E_NOTIMPL, nullptr).text(), "Not implemented");
  EXPECT_EQ(AutomationError(static_cast<HRESULT>(0x8024FFFF), nullptr).text(), "automation error 0x8024ffff");
}

}  // namespace
}  // namespace kivet::com
