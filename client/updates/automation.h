// The Windows Update query as a walk over automation objects, written against this small
// interface so the walk (and every way out of it) is tested with scripted objects on any
// platform; the Windows build implements it over IDispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "client/updates/updates_status.h"
#include "lib/base/error.h"

namespace kivet::automation {

class Object;

// A value read from an object. Destroying it releases what it holds (an object reference,
// a string), like clearing a VARIANT.
struct Value {
  std::variant<std::monostate, bool, int64_t, std::string, std::unique_ptr<Object>> v;

  // A value that is not text gives the empty text; not a flag, false; not a number, 0.
  std::string text() const;
  bool flag() const;
  int64_t number() const;
  // Takes the object out of the value; null when it holds none.
  std::unique_ptr<Object> object();
};

// One reference to an automation object; destroying it releases the reference.
class Object {
 public:
  virtual ~Object() = default;
  virtual kv::Result<Value> Call(const std::string& method, std::vector<Value> args) = 0;
  virtual kv::Result<Value> Get(const std::string& property, std::vector<Value> args) = 0;
};

class Automation {
 public:
  virtual ~Automation() = default;
  // The object registered under progID, seen through its automation interface.
  virtual kv::Result<std::unique_ptr<Object>> Create(const std::string& progID) = 0;
};

inline constexpr const char* kSearchCriterion = "IsHidden=0 and IsInstalled=0";

// Session -> searcher -> search -> "Updates", the items with their categories, then the
// system's reboot flag. Every object obtained is released on every way out; a failing call
// returns its error unchanged.
kv::Result<UpdatesStatus> QueryWindowsUpdates(Automation& a);

}  // namespace kivet::automation
