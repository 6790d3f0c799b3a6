/*
 * Writes JSON that can be embedded in HTML or script text, and reads members by name into typed
 * variables. Each JsonRead looks its member up through JsonMember, checks the type and assigns
 * only when the value fits, so out keeps its earlier value on any error. This lets callers fill
 * out with defaults beforehand.
 */
#include "share/json.h"

#include "lib/base/format.h"

namespace kivet {

std::string MarshalJSON(const Json& value, int indent, char indent_char) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  std::string s = value.dump(indent, indent_char, false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(s.size() + 16);
  // Outside strings none of these characters can appear, so a plain pass is exact.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9, so the third byte decides; the two
      // extra bytes are then skipped.
      out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

kv::Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return kv::Error(e.what());
  }
}

const Json* JsonMember(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  if (it != v.end()) return &*it;
  for (auto m = v.begin(); m != v.end(); ++m) {
    const std::string& k = m.key();
    // Equal length also keeps key[i] below within range.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) ==
                                                        std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &*m;
  }
  return nullptr;
}

namespace {
kv::Error typeError(std::string_view key, const Json& m, const char* want) {
  return kv::Errorf("json: cannot unmarshal %s into field %s of type %s", m.type_name(), key, want);
}
template <class T>
kv::Error readNumber(const Json& v, std::string_view key, T& out, const char* name) {
  const Json* m = JsonMember(v, key);
  // An explicit null counts as absent and leaves out unchanged.
  if (!m || m->is_null()) return {};
  if (!m->is_number()) return typeError(key, *m, name);
  if constexpr (std::is_integral_v<T>) {
    // Even 1.0 is refused for an integer, as it is stored as a float.
    if (m->is_number_float()) return typeError(key, *m, name);
    if (m->is_number_unsigned()) {
      auto u = m->get<uint64_t>();
      // For example, 3000000000 exceeds the 2147483647 of a 32-bit int and is an error, not a
      // wrapped value.
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(key, *m, name);
      out = static_cast<T>(u);
    } else {
      auto i = m->get<int64_t>();
      // The i > 0 test guards the cast: a negative number turned unsigned would look huge and be
      // refused.
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return typeError(key, *m, name);
      }
      out = static_cast<T>(i);
    }
  } else {
    out = m->get<T>();
  }
  return {};
}
}  // namespace

kv::Error JsonRead(const Json& v, std::string_view key, std::string& out) {
  const Json* m = JsonMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return typeError(key, *m, "string");
  out = m->get<std::string>();
  return {};
}

kv::Error JsonRead(const Json& v, std::string_view key, bool& out) {
  const Json* m = JsonMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_boolean()) return typeError(key, *m, "bool");
  out = m->get<bool>();
  return {};
}

kv::Error JsonRead(const Json& v, std::string_view key, int64_t& out) { return readNumber(v, key, out, "int64"); }
kv::Error JsonRead(const Json& v, std::string_view key, int& out) { return readNumber(v, key, out, "int"); }
kv::Error JsonRead(const Json& v, std::string_view key, uint64_t& out) { return readNumber(v, key, out, "uint64"); }
kv::Error JsonRead(const Json& v, std::string_view key, double& out) { return readNumber(v, key, out, "float64"); }

}  // namespace kivet
