/*
 * Turns parsed configuration values into typed fields, accepting kinds that match only loosely.
 * Each DecodeValue overload picks its path by the JSON kind: texts mostly go through a parser,
 * numbers mostly through numberAsInt, and lists and text maps decode their elements with the text
 * overload. The parsers signal a bad text by an empty optional or an error of their own, and
 * cannotConvert words the other refusals. After an error the caller's out argument still holds its
 * earlier value, because nothing is assigned before the last check has passed.
 */
#include "share/decode_hooks.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "lib/base/format.h"

namespace kivet {

namespace {

// The integer test also holds for unsigned values and is_number for every numeric kind, so the
// narrower tests come first.
const char* kindName(const Json& v) {
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "table";
  return "null";
}

// How a value reads in a message: its kind and, for scalars, the value itself.
std::string describe(const Json& v) {
  if (v.is_string()) return kv::Sprintf("text %q", v.get<std::string>());
  if (v.is_boolean()) return kv::Sprintf("boolean %t", v.get<bool>());
  // Unsigned goes before signed: read as int64_t, 18446744073709551615 would be reported as -1.
  if (v.is_number_unsigned()) return kv::Sprintf("integer %d", v.get<uint64_t>());
  if (v.is_number_integer()) return kv::Sprintf("integer %d", v.get<int64_t>());
  if (v.is_number()) return kv::Sprintf("number %v", v.get<double>());
  return kindName(v);
}

kv::Error cannotConvert(const Json& v, const char* want) {
  return kv::Errorf("cannot convert %s to %s", describe(v), want);
}

// A decimal 0.<digits> x 10^point; digits has no trailing zeros but for zero itself.
struct Decimal {
  std::string digits;
  // 1.5 is digits "15" with point 1; 0.0025 is digits "25" with point -2.
  int point = 0;
};

// The agent never changes its locale, so printf and strtod use '.'.
bool readsBack(const Decimal& d, double f) {
  // The digits carry no sign, so f must not be negative; floatText passes the absolute value. 1.5
  // is tried as "0.15e1".
  std::string text = "0." + d.digits + "e" + std::to_string(d.point);
  return std::strtod(text.c_str(), nullptr) == f;
}

// The nearest decimal of precision + 1 significant digits to |f|.
Decimal nearestDecimal(double f, int precision) {
  char sci[40];
  std::snprintf(sci, sizeof sci, "%.*e", precision, std::fabs(f));
  std::string_view s = sci;  // "d.ddde+x"
  size_t e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  // The printed form has one digit before the dot and Decimal has none, hence the extra 1:
  // "2.5e-03" gives digits "25" and point -2.
  d.point = std::atoi(sci + e + 1) + 1;
  return d;
}

// The same number of digits, one unit in the last place up.
Decimal stepUp(Decimal d) {
  size_t i = d.digits.size();
  while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
  // Every digit was a 9 and is now 0. A leading 1 goes in, the last 0 goes out to keep the length,
  // and the point moves: "99" with point 0 becomes "10" with point 1, so 0.99 becomes 1.0.
  if (i == 0) {
    d.digits.insert(d.digits.begin(), '1');
    d.digits.pop_back();
    d.point++;
  } else {
    d.digits[i - 1]++;
  }
  return d;
}

// The fewest digits that read back as f, in fixed notation; a whole number with all its digits.
// Through printf rather than std::to_chars: libstdc++'s floating-point to_chars needs libm, which
// the agent does without (see agent.cmake).
std::string floatText(double f) {
  // Room for the longest "%.0f" result: the largest double has 309 digits, plus a sign and the
  // terminator.
  char buf[400];
  if (!std::isfinite(f)) {
    std::snprintf(buf, sizeof buf, "%f", f);  // inf, -inf, nan
    return buf;
  }
  const double a = std::fabs(f);
  Decimal d;
  // Starts at one digit and stops at the first length that reads back. 17 significant digits
  // identify any double, so the loop ends with a usable d at precision 16 at the latest.
  for (int precision = 0; precision <= 16; ++precision) {
    d = nearestDecimal(f, precision);
    if (readsBack(d, a)) break;
    // Just above a power of two the doubles below lie closer together than those above, so the
    // nearest digits may miss where the next ones up still read back.
    Decimal up = stepUp(d);
    // 2^-24 is 5.9604644775390625e-08. At 16 digits printf gives ...062, which reads back as a
    // lower double, while ...063 still reads back as 2^-24 and saves the 17th digit.
    if (readsBack(up, a)) {
      d = up;
      break;
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // With the point at or past the last digit there is no fraction: 1e23 has one digit and point
  // 24. Zero has digit "0" and point 1, so it takes this branch too.
  const int n = static_cast<int>(d.digits.size());
  if (d.point >= n) {
    // Exact, as short as or shorter than the digits with zeros.
    std::snprintf(buf, sizeof buf, "%.0f", f);
    return buf;
  }
  // The digits came from the absolute value, so the sign is put back here.
  std::string out = std::signbit(f) ? "-" : "";
  // For -0.0025, digits "25" and point -2 give "-0." then two zeros, then "25". A positive point
  // splits the digits instead: "15" with point 1 gives "1.5".
  if (d.point <= 0) return out.append("0.").append(-d.point, '0').append(d.digits);
  return out.append(d.digits, 0, d.point).append(".").append(d.digits, d.point);
}

std::optional<int64_t> parseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus, so one leading plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up and fit: "1.5" stops at the dot and "9223372036854775808" is
  // out of range, so both give nothing.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Works like parseInt, but from_chars accepts no minus sign for an unsigned target, so "-1" gives
// nothing.
std::optional<uint64_t> parseUint(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// A number of any kind as a signed integer, truncating fractions as a cast would.
std::optional<int64_t> numberAsInt(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double f = v.get<double>();
    // The bounds are 2^63, excluded, and -2^63, included because int64_t can hold it. Casting a
    // NaN, an infinity or a value outside them would be undefined behavior.
    if (!std::isfinite(f) || f >= 9.2233720368547758e18 || f < -9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(f);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return std::nullopt;
}

}  // namespace

kv::Result<std::vector<std::string>> ParseCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  // Columns count bytes from 1: in a"b the quote is at index 1 and reported as column 2.
  auto column = [&] { return static_cast<int>(i) + 1; };
  while (true) {
    std::string field;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size()) return kv::Errorf("parse error on line 1, column %d: extraneous or missing \" in quoted-field", column());
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // After a closing quote only a comma or the end may follow; "a"b fails at column 4.
      if (i < text.size() && text[i] != ',') {
        return kv::Errorf("parse error on line 1, column %d: extraneous or missing \" in quoted-field", column());
      }
    } else {
      while (i < text.size() && text[i] != ',') {
        if (text[i] == '"') return kv::Errorf("parse error on line 1, column %d: bare \" in non-quoted-field", column());
        field += text[i++];
      }
    }
    fields.push_back(std::move(field));
    if (i >= text.size()) break;
    // A comma at the very end leaves i at the text's size, and the next round adds one more empty
    // field: "a," gives "a" and "".
    ++i;  // the comma
  }
  return fields;
}

// The two brackets are dropped independently, so "[a,b" splits like "[a,b]". The empty check is
// needed because ParseCSVRecord turns an empty text into one empty field, not into no fields.
kv::Result<std::vector<std::string>> StringToList(std::string_view text) {
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  if (text.empty()) return std::vector<std::string>{};
  return ParseCSVRecord(text);
}

std::optional<bool> ParseTruth(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") return false;
  return std::nullopt;
}

// Booleans, null, arrays and tables are refused, and with them such elements of lists and text
// maps, which are decoded here.
kv::Error DecodeValue(const Json& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
  else if (v.is_number_float()) out = floatText(v.get<double>());
  else if (v.is_number_unsigned()) out = std::to_string(v.get<uint64_t>());
  else if (v.is_number_integer()) out = std::to_string(v.get<int64_t>());
  else return cannotConvert(v, "text");
  return {};
}

kv::Error DecodeValue(const Json& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else if (v.is_number()) {
    // Compared as a double, not truncated through numberAsInt, so 0.5 counts as true.
    out = v.get<double>() != 0;
  } else if (v.is_string()) {
    auto b = ParseTruth(v.get<std::string>());
    if (!b) return cannotConvert(v, "boolean");
    out = *b;
  } else {
    return cannotConvert(v, "boolean");
  }
  return {};
}

kv::Error DecodeValue(const Json& v, int64_t& out) {
  // Only real numbers lose their fraction: the number 2.9 gives 2, the text "2.9" is refused.
  std::optional<int64_t> n = v.is_string() ? parseInt(v.get<std::string>()) : numberAsInt(v);
  if (!n) return cannotConvert(v, "integer");
  out = *n;
  return {};
}

kv::Error DecodeValue(const Json& v, uint64_t& out) {
  // Taken directly, since numberAsInt refuses values above the int64_t maximum that still fit
  // here.
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  std::optional<uint64_t> u;
  if (v.is_string()) {
    u = parseUint(v.get<std::string>());
  } else if (auto n = numberAsInt(v); n && *n >= 0) {
    u = static_cast<uint64_t>(*n);
  }
  if (!u) return cannotConvert(v, "unsigned integer");
  out = *u;
  return {};
}

kv::Error DecodeValue(const Json& v, kv::Duration& out) {
  if (v.is_string()) {
    auto d = kv::ParseDuration(v.get<std::string>());
    if (!d) return d.error();
    out = *d;
    return {};
  }
  auto n = numberAsInt(v);
  if (!n) return cannotConvert(v, "duration");
  out = kv::Duration(*n);
  return {};
}

kv::Error DecodeValue(const Json& v, StringList& out) {
  if (v.is_string()) {
    auto l = StringToList(v.get<std::string>());
    if (!l) return l.error();
    out = std::move(l.value());
    return {};
  }
  std::vector<std::string> items;
  if (v.is_array()) {
    for (const auto& e : v) {
      std::string s;
      if (auto err = DecodeValue(e, s)) return err.wrap("list item");
      items.push_back(std::move(s));
    }
  } else {
    std::string s;
    // A single number becomes a list of one, 53 giving {"53"}. The inner error would say "text",
    // so it is replaced by one that names the list.
    if (DecodeValue(v, s)) return cannotConvert(v, "list of texts");
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

kv::Error DecodeValue(const Json& v, StringMap& out) {
  if (!v.is_object()) return cannotConvert(v, "table of texts");
  std::map<std::string, std::string> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (auto err = DecodeValue(it.value(), s)) return err.wrap(kv::Quote(it.key()));
    m[it.key()] = std::move(s);
  }
  out = std::move(m);
  return {};
}

kv::Error DecodeValue(const Json& v, LogOutput& out) {
  if (!v.is_string()) return cannotConvert(v, "log file path");
  out = LogOutput(v.get<std::string>());
  return {};
}

kv::Error DecodeValue(const Json& v, LogLevel& out) {
  if (v.is_string()) {
    auto l = ParseLogLevel(v.get<std::string>());
    if (!l) return l.error();
    out = *l;
    return {};
  }
  auto n = numberAsInt(v);
  // numberAsInt also turns booleans into 0 and 1, so the kind is tested as well. The range must
  // hold before the cast to the enum.
  if (!v.is_number() || !n || *n < 0 || *n > 2) return cannotConvert(v, "log level");
  out = static_cast<LogLevel>(*n);
  return {};
}

kv::Error DecodeValue(const Json& v, std::map<std::string, InterpreterAliasValue>& out) {
  if (!v.is_object()) return cannotConvert(v, "table of interpreter aliases");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Json& e = it.value();
    InterpreterAliasValue a;
    // Values other than texts are kept as their JSON text, so 5 becomes "5".
    auto textForm = [](const Json& x) { return x.is_string() ? x.get<std::string>() : x.dump(); };
    if (e.is_string()) {
      a.text = e.get<std::string>();
    } else if (e.is_array()) {
      a.isList = true;
      for (const auto& x : e) {
        // Remembers the first offending item only. The size before the push is that item's index:
        // 1 for ["a", 1].
        if (!x.is_string() && a.nonTextItem < 0) a.nonTextItem = static_cast<int>(a.list.size());
        a.list.push_back(textForm(x));
      }
    } else {
      a.valid = false;
      a.typeName = kindName(e);
      a.text = textForm(e);
    }
    out[it.key()] = std::move(a);
  }
  return {};
}

}  // namespace kivet
