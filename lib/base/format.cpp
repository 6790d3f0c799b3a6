/*
 * Expands printf-style formats over type-tagged arguments and adds a few text helpers. FormatV
 * walks the format once, reads flags, width and precision into a Spec and hands each verb with its
 * next argument to formatArg, which picks the text by argument kind and lets pad fit it to the
 * width. A wrong verb or argument count does not fail the call but shows in the output, as in
 * %!d(MISSING). WrappedArgIndex counts arguments as FormatV does, so that its index names the one
 * printed for %w.
 */
#include "lib/base/format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "lib/base/duration.h"

namespace kv {
namespace {

// What stands between '%' and the verb. A width or precision of -1 means none was given, which
// differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
};

// Width counts bytes and only ever adds, so a longer body is returned whole. A minus flag wins
// over zero padding.
std::string pad(std::string body, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(body.size()) >= sp.width) return body;
  size_t n = sp.width - body.size();
  if (sp.minus) return body + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -7 under %03d becomes -07.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    return body.substr(0, signLen) + std::string(n, '0') + body.substr(signLen);
  }
  return std::string(n, ' ') + body;
}

std::string hex(std::string_view bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A prec of -1 means six decimals for 'f' and 'e', but the shortest exact text for the other
// verbs.
std::string formatFloat(double v, char verb, int prec) {
  char buf[64];
  if (verb == 'f' || verb == 'F') {
    std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, v);
    return buf;
  }
  if (verb == 'e') {
    std::snprintf(buf, sizeof buf, "%.*e", prec < 0 ? 6 : prec, v);
    return buf;
  }
  // %v and %g: shortest text that reads back to the same value.
  if (prec >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    return buf;
  }
  // Infinities and NaN must leave before the loop below, where a NaN would never compare equal to
  // its own text.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Tries more digits until the text reads back unchanged: 2.5 fails with one digit and stops at
  // two. Seventeen significant digits are enough for any double.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string s = buf;
  // Go writes exponents with at least two digits: 1e+06, 1e-07.
  auto e = s.find('e');
  if (e != std::string::npos && s.size() - e == 3) s.insert(s.begin() + static_cast<std::ptrdiff_t>(e + 2), '0');
  return s;
}

// A case returns when it knows the verb and breaks when it does not, which leads to the
// %!verb(type=value) text at the end.
std::string formatArg(const FmtArg& a, char verb, const Spec& sp) {
  using K = FmtArg::Kind;
  if (verb == 'T') return pad(a.kind == K::kNil ? "<nil>" : a.type, sp, false);
  switch (a.kind) {
    case K::kNil:
      return pad(verb == 'v' || verb == 's' || verb == 'w' ? "<nil>" : "%!" + std::string(1, verb) + "(<nil>)", sp, false);
    case K::kBool:
      if (verb == 'v' || verb == 't') return pad(a.b ? "true" : "false", sp, false);
      break;
    case K::kInt:
    case K::kUint: {
      bool neg = a.kind == K::kInt && a.i < 0;
      // The magnitude is taken in unsigned arithmetic because the lowest int64 value has no
      // positive counterpart.
      uint64_t mag = a.kind == K::kInt ? (neg ? 0 - static_cast<uint64_t>(a.i) : a.i) : a.u;
      std::string digits;
      if (verb == 'v' || verb == 'd') {
        digits = std::to_string(mag);
      } else if (verb == 'x' || verb == 'X') {
        char buf[32];
        std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(mag));
        digits = buf;
        if (sp.sharp) digits = (verb == 'x' ? "0x" : "0X") + digits;
      } else if (verb == 'c') {
        // Encodes the code point as UTF-8, six bits to each trailing byte: 0xFC becomes C3 BC.
        std::string out;
        uint32_t cp = static_cast<uint32_t>(mag);
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return pad(out, sp, false);
      } else if (verb == 'q') {
        return pad(std::string{'\'', static_cast<char>(mag), '\''}, sp, false);
      } else if (verb == 'f' || verb == 'g' || verb == 'e') {
        // Integers are accepted by the float verbs, so 300 under %0.2f prints 300.00.
        return pad(formatFloat(neg ? -static_cast<double>(mag) : static_cast<double>(mag), verb, sp.prec), sp, true);
      } else {
        break;
      }
      std::string sign = neg ? "-" : (sp.plus && verb != 'v' ? "+" : "");
      return pad(sign + digits, sp, true);
    }
    case K::kFloat:
      if (verb == 'v' || verb == 'g' || verb == 'f' || verb == 'F' || verb == 'e') {
        std::string s = formatFloat(a.f, verb, sp.prec);
        if (sp.plus && a.f >= 0) s = "+" + s;
        return pad(s, sp, true);
      }
      break;
    case K::kDuration:
      if (verb == 'v' || verb == 's') return pad(FormatDuration(std::chrono::nanoseconds(a.i)), sp, false);
      if (verb == 'd') return pad(std::to_string(a.i), sp, true);
      break;
    case K::kString: {
      std::string s = a.s;
      if (verb == 'v' || verb == 's' || verb == 'w') {
        // Precision cuts strings by bytes, not by characters.
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s.resize(sp.prec);
        return pad(s, sp, false);
      }
      if (verb == 'q') return pad(Quote(s), sp, false);
      if (verb == 'x' || verb == 'X') return pad(hex(s, verb == 'X'), sp, false);
      break;
    }
  }
  // The inner call ends the recursion, since every kind handles 'v'. "a" under %d gives
  // %!d(string=a), without the width.
  return "%!" + std::string(1, verb) + "(" + std::string(a.type) + "=" + formatArg(a, 'v', Spec{}) + ")";
}

}  // namespace

// Keeps well-formed multi-byte sequences and escapes control characters, quotes, backslashes and
// stray high bytes. After a broken sequence only one byte is consumed, so scanning resumes at the
// very next one.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // Valid multi-byte UTF-8 sequences stay as they are.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes first so that the loop below cannot read past the end of a truncated
    // sequence.
    bool valid = len > 1 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string FormatV(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    // A '%' with nothing after it, here or after its flags and width, ends the scan with a NOVERB
    // note.
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // A '0' counts as a flag only before the width starts: %03d is zero padding to width 3, while
    // %10d is plain width 10.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = true;
      else if (c == ' ') sp.space = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      // A point without digits therefore means precision 0, not the default.
      sp.prec = 0;
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!" + std::string(1, verb) + "(MISSING)";
      continue;
    }
    out += formatArg(args[argi++], verb, sp);
  }
  // Arguments left over are listed with their types: "%d" with 1 and 2 gives 1%!(EXTRA int=2).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += std::string(args[k].type) + "=" + formatArg(args[k], 'v', Spec{});
    }
    out += ")";
  }
  return out;
}

// Must take arguments in step with FormatV, or Errorf would attach the wrong cause. In "%s %d%%:
// %w" the %% takes none, so the result is 2.
int WrappedArgIndex(std::string_view f) {
  int argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && std::string_view("-+# 0123456789.").find(f[i]) != std::string_view::npos) ++i;
    if (i >= f.size()) break;
    if (f[i] == '%') continue;
    if (f[i] == 'w') return argi;
    ++argi;
  }
  return -1;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Comparing sizes first is required, because std::equal reads as many bytes from b as a has. The
  // casts keep negative char values out of tolower, where they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    // Three bytes form a 24-bit group that is read as four 6-bit digits. Bytes missing at the end
    // stay zero and their digits become '=': "a" gives 0x610000 and so YQ==.
    uint32_t n = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (i + 1 < in.size()) n |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

}  // namespace kv
