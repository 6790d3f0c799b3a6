/*
 * Collects pending Windows updates by walking automation objects through the Automation and Object
 * interfaces. pendingUpdates goes from the session to the collection of updates, forEach visits
 * its items and, nested, the categories of each, and rebootPending asks a separate object at the
 * end. Ownership sits in unique_ptr and Value throughout, so an early return releases whatever was
 * obtained. The first error stops the query, and the summaries gathered so far are dropped.
 */
#include "client/updates/automation.h"

#include <functional>

#include "lib/base/format.h"

namespace kivet::automation {

std::string Value::text() const {
  const auto* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}
bool Value::flag() const {
  const auto* b = std::get_if<bool>(&v);
  return b && *b;
}
int64_t Value::number() const {
  const auto* n = std::get_if<int64_t>(&v);
  return n ? *n : 0;
}
// Moving out leaves a null pointer in the value, so a second call gives null as well.
std::unique_ptr<Object> Value::object() {
  auto* o = std::get_if<std::unique_ptr<Object>>(&v);
  return o ? std::move(*o) : nullptr;
}

namespace {

// Tells two failures apart: a failed call keeps its own error, while a call that succeeded with
// something else, or with a null object, gets an error naming the step.
kv::Result<std::unique_ptr<Object>> objectOf(kv::Result<Value> r, const std::string& name) {
  if (!r) return r.error();
  auto o = r->object();
  if (!o) return kv::Errorf("%s: not an object", name);
  return o;
}

// Count, then item(i) for each index; each item is released when its step returns, the Count
// value when the walk ends.
kv::Error forEach(Object& collection, const std::function<kv::Error(Object&)>& step) {
  auto count = collection.Get("Count", {});
  if (!count) return count.error();
  // Count is read once, before the first item. A Count that is not a number reads as 0, so the
  // walk ends at once without an error.
  for (int64_t i = 0; i < count->number(); ++i) {
    std::vector<Value> args;
    args.push_back(Value{i});
    auto item = objectOf(collection.Get("item", std::move(args)), "item");
    if (!item) return item.error();
    if (auto err = step(**item)) return err;
  }
  return {};
}

kv::Result<std::unique_ptr<Object>> pendingUpdates(Automation& a) {
  auto session = a.Create("Microsoft.Update.Session");
  if (!session) return session.error();
  auto searcher = objectOf((*session)->Call("CreateUpdateSearcher", {}), "CreateUpdateSearcher");
  if (!searcher) return searcher.error();
  // Value can be moved but not copied, so the vector cannot be filled from a braced list.
  std::vector<Value> criterion;
  criterion.push_back(Value{std::string(kSearchCriterion)});
  auto result = objectOf((*searcher)->Call("Search", std::move(criterion)), "Search");
  if (!result) return result.error();
  auto updates = objectOf((*result)->Get("Updates", {}), "Updates");
  // Released in this order; only the collection is kept.
  result->reset();
  searcher->reset();
  session->reset();
  return updates;
}

kv::Result<bool> rebootPending(Automation& a) {
  auto info = a.Create("Microsoft.Update.SystemInfo");
  if (!info) return info.error();
  auto flag = (*info)->Get("RebootRequired", {});
  if (!flag) return flag.error();
  return flag->flag();
}

}  // namespace

kv::Result<UpdatesStatus> QueryWindowsUpdates(Automation& a) {
  auto updates = pendingUpdates(a);
  if (!updates) return updates.error();
  std::vector<UpdateSummary> summaries;
  // Summaries are appended only after all properties of an item were read, so none is half filled.
  auto err = forEach(**updates, [&summaries](Object& item) -> kv::Error {
    UpdateSummary u;
    // Both texts are read the same way, through pointers into u. A value that is not text leaves
    // the field empty; only a failing Get ends the walk.
    for (auto [name, out] : {std::pair{"Title", &u.Title}, std::pair{"Description", &u.Description}}) {
      auto v = item.Get(name, {});
      if (!v) return v.error();
      *out = v->text();
    }
    auto reboot = item.Get("RebootRequired", {});
    if (!reboot) return reboot.error();
    u.RebootRequired = reboot->flag();
    auto categories = objectOf(item.Get("Categories", {}), "Categories");
    if (!categories) return categories.error();
    if (auto e = forEach(**categories, [&u](Object& category) -> kv::Error {
          auto name = category.Get("Name", {});
          if (!name) return name.error();
          // A match on part of the name. The flag is only ever set, so with "Critical Updates" and
          // "Security Updates" the order does not matter.
          if (name->text().find("Security Updates") != std::string::npos) u.IsSecurityUpdate = true;
          return {};
        })) {
      return e;
    }
    summaries.push_back(std::move(u));
    return {};
  });
  if (err) return err;
  // The updates collection is still held here and is released when the function returns, after the
  // system object.
  auto reboot = rebootPending(a);
  if (!reboot) return reboot.error();
  return StatusOf(std::move(summaries), reboot.value());
}

}  // namespace kivet::automation
