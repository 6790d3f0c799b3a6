/*
 * Parses URL texts into their components and builds texts from them again. ParseURL cuts off the
 * fragment, and parseNoFragment then peels scheme, query and authority from the rest before
 * decoding the path. Components are kept decoded, with a raw copy of path or fragment only where
 * re-encoding would not reproduce the input; String uses that copy while it still matches.
 * Escaping and unescaping share shouldEscape, so both directions follow the same rules for each
 * Part.
 */
#include "lib/net/url.h"

#include "lib/base/format.h"

namespace kv {
namespace {

// Which URL component a text belongs to; escaping rules differ per component (RFC 3986 §2, §3).
enum class Part { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool isAlnum(unsigned char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

bool isHex(unsigned char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

// Expects a digit already checked with isHex; anything else would give a meaningless value.
int unhex(unsigned char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('a' <= c && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Tells whether c must be written as a percent escape in the given part. Host and zone get their
// extra allowances first, and then the common rules apply. Bytes not matched by any rule are
// escaped, including non-ASCII ones.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    // Sub-delims and the IP-literal brackets stay; '<', '>' and '"' are left for the
    // resolver to reject.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (part) {
        // Only '?' would end a path early; the other characters of this group may stand in it
        // unescaped.
        case Part::kPath: return c == '?';
        case Part::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent: return true;
        case Part::kFragment: return false;
        // For a host or zone only '/', '?' and '@' get this far, and they fall through to be
        // escaped.
        default: break;
      }
  }
  if (part == Part::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error escapeError(std::string_view s) { return Error("invalid URL escape " + Quote(s)); }

// Works in two passes. The first checks every escape and character, so the second can decode
// without bounds checks and no partly decoded text is returned.
Result<std::string> unescape(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      // An escape cut off by the end of the text, such as "%4", fails here before its missing
      // digit is read.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      // In a host only non-ASCII bytes may be escaped, except "%25" inside an IPv6
      // zone (RFC 6874 §2).
      std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte: "%41" is refused in a host, while "%C3" passes.
      if (part == Part::kHost && unhex(s[i + 1]) < 8 && esc != "%25") return escapeError(esc);
      if (part == Part::kZone) {
        unsigned char v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        // A zone may escape '%', a space, and whatever a host could hold unescaped: "%65" is
        // accepted and "%2F" is not.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Part::kHost)) return escapeError(esc);
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up are let through, so a host may contain UTF-8 text.
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && shouldEscape(c, part)) {
      return Error("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Together with the loop's own increment this moves past all three characters of the escape.
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      // A plus sign means a space only in a query component; elsewhere it stays a plus.
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  // Upper-case digits matter to setDecoded: a lower-case escape in the input does not match this
  // output, so the raw form is kept.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, part)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && part == Part::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Whether s may be emitted as it is: RFC 3986 Appendix A pchar plus the brackets that
// browsers leave alone.
bool validEncoded(std::string_view s, Part part) {
  // A '%' passes without a look at its digits; escapedWithHint decodes the text afterwards, which
  // catches broken escapes.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(c, part)) return false;
    }
  }
  return true;
}

// Takes the port with its leading colon. A bare ":" passes, and the number's range is not checked,
// so ":99999" passes too.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits the text in front of the first ':' off as the scheme when it is one (RFC 3986 §3.1).
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" has none and comes back whole.
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    // Any other character ends the search: in "/a:b" the slash comes before the colon, so there is
    // no scheme.
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
    // Inside brackets the address, the zone, and the closing bracket with the port follow
    // different escape rules, so each is decoded separately. "[fe80::1%25en0]:80" becomes
    // "[fe80::1%en0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Part::kHost);
      if (!a) return a.error();
      auto b = unescape(host.substr(zone, close - zone), Part::kZone);
      if (!b) return b.error();
      auto c = unescape(host.substr(close), Part::kHost);
      if (!c) return c.error();
      return *a + *b + *c;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Errorf("invalid port %q after host", colonPort);
  }
  return unescape(host, Part::kHost);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates user info from host: "u@x@h" gives the user "u@x" and the host "h".
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view info = authority.substr(0, at);
  // Checked on the still encoded text, because decoding may produce characters that are not
  // allowed raw.
  if (!validUserinfo(info)) return Error("net/url: invalid userinfo");
  UserInfo ui;
  // The first colon ends the name, so "u:a:b" has the password "a:b".
  size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Part::kUserPassword);
  if (!name) return name.error();
  ui.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Part::kUserPassword);
    if (!pass) return pass.error();
    ui.password = std::move(*pass);
    // Keeps "u:@h", with an empty password, distinct from "u@h", with none.
    ui.passwordSet = true;
  }
  u.user = std::move(ui);
  return {};
}

// Keeps the raw form only when it differs from the default encoding of the decoded text.
Error setDecoded(std::string_view raw, Part part, std::string& decoded, std::string& rawOut) {
  auto d = unescape(raw, part);
  if (!d) return d.error();
  decoded = std::move(*d);
  // "/a%2fb" decodes to "/a/b", which encodes back without the escape, so the raw text is kept.
  // For "/a%20b" the encoding matches and rawOut stays empty.
  rawOut = escape(decoded, part) == raw ? "" : std::string(raw);
  return {};
}

std::string escapedWithHint(const std::string& decoded, const std::string& raw, Part part) {
  if (!raw.empty() && validEncoded(raw, part)) {
    auto d = unescape(raw, part);
    // The raw text counts only while it still decodes to the current value. If a caller changes
    // path after parsing, the stale raw form is ignored and the new value is encoded.
    if (d && *d == decoded) return raw;
  }
  return escape(decoded, part);
}

Result<URL> parseNoFragment(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return Error("net/url: invalid control character in URL");
  }
  URL u;
  // A lone "*" has neither scheme nor host and is taken as the whole path.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto scheme = getScheme(raw);
  if (!scheme) return scheme.error();
  u.scheme = scheme->first;
  // Lower-casing here lets PortOrDefault compare schemes directly.
  for (char& c : u.scheme) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view rest = scheme->second;
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    // A rootless path after a scheme is opaque (RFC 3986 §3).
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme a colon in the first segment would read as one (RFC 3986 §4.2).
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  bool hasAuthority = rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///");
  if (hasAuthority) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // The path must be taken before authority is shortened on the next line, because slash refers
    // to the longer text.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto err = parseAuthority(authority, u)) return err;
  } else if (!u.scheme.empty() && rooted) {
    u.omitHost = true;
  }
  if (auto err = setDecoded(rest, Part::kPath, u.path, u.rawPath)) return err;
  return u;
}

// Host and port of "host:port", with IPv6 brackets removed from the host.
std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  size_t colon = host.rfind(':');
  // If the text after the last colon is not a port, the whole input is the host. In "[::1]" the
  // tail ":1]" fails the check, and stripping the brackets leaves "::1".
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

Result<URL> ParseURL(const std::string& raw) {
  // The first '#' starts the fragment, so any '?' or '/' behind it belongs to the fragment and not
  // to the query or path.
  size_t hash = raw.find('#');
  std::string_view noFrag = std::string_view(raw).substr(0, hash);
  auto u = parseNoFragment(noFrag);
  if (!u) return u.error().rewrap(Sprintf("parse %q: %v", noFrag, u.error()));
  if (hash == std::string::npos) return u;
  if (auto err = setDecoded(std::string_view(raw).substr(hash + 1), Part::kFragment, u->fragment,
                            u->rawFragment)) {
    return err.rewrap(Sprintf("parse %q: %v", raw, err));
  }
  return u;
}

// Rebuilds the text in the order scheme, authority, path, query, fragment. An opaque part replaces
// both authority and path.
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if ((!scheme.empty() || !host.empty() || user) && !(omitHost && host.empty() && !user)) {
      // With no host, path or user the slashes are left out, so "http:" prints unchanged.
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += escape(user->username, Part::kUserPassword);
        if (user->passwordSet) out += ":" + escape(user->password, Part::kUserPassword);
        out += "@";
      }
      // A decoded zone gets its escape back here: '%' is written as "%25".
      out += escape(host, Part::kHost);
    }
    // The lone "*" is special because path encoding would turn it into "%2A".
    std::string p = path == "*" && rawPath.empty() ? "*" : escapedWithHint(path, rawPath, Part::kPath);
    // Without this slash a rootless path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // "./" keeps a colon in the first segment from reading as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedWithHint(fragment, rawFragment, Part::kFragment);
  return out;
}

std::string URL::Redacted() const {
  if (!user || !user->passwordSet) return String();
  // Works on a copy, so the real password stays in this object.
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

std::string URL::Hostname() const { return splitHostPort(host).first; }

std::string URL::Port() const { return splitHostPort(host).second; }

std::string URL::PortOrDefault() const {
  if (auto p = Port(); !p.empty()) return p;
  // Schemes not named here, including an empty one, fall back to port 80; "socks5" gets 1080.
  if (scheme == "wss" || scheme == "https") return "443";
  return scheme.starts_with("socks") ? "1080" : "80";
}

std::string URL::RequestTarget() const {
  std::string t = rawPath.empty() ? path : rawPath;
  if (t.empty()) t = "/";
  if (!rawQuery.empty() || forceQuery) t += "?" + rawQuery;
  return t;
}

}  // namespace kv
