// The agent's JSON conventions. Writers keep member order, escape <, > and & (and U+2028,
// U+2029) as \u003c \u003e \u0026, and replace invalid UTF-8 with U+FFFD. Readers match keys
// without regard to letter case and ignore unknown keys.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

using Json = nlohmann::ordered_json;

// indent < 0: compact; otherwise that many blanks per level, no trailing line break.
// A value that was never set is null; a set one is its JSON form (an empty list stays []).
template <class T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// indent_char repeats indent times per level (a tab for files people read).
std::string MarshalJSON(const Json& value, int indent = -1, char indent_char = ' ');
kv::Result<Json> ParseJSON(std::string_view text);

// The member named key: an exact match first, else the first whose name equals it ignoring
// ASCII letter case. Null when absent or when v is not an object.
const Json* JsonMember(const Json& v, std::string_view key);

// Reads a member into out when present and of a fitting type; absent members leave out as it
// is. A present member of the wrong type is an error naming the key.
kv::Error JsonRead(const Json& v, std::string_view key, std::string& out);
kv::Error JsonRead(const Json& v, std::string_view key, bool& out);
kv::Error JsonRead(const Json& v, std::string_view key, int64_t& out);
kv::Error JsonRead(const Json& v, std::string_view key, int& out);
kv::Error JsonRead(const Json& v, std::string_view key, uint64_t& out);
kv::Error JsonRead(const Json& v, std::string_view key, double& out);

}  // namespace kivet
