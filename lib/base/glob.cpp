/*
 * Matches a name against a shell pattern without returning to earlier stars. The pattern is cut at
 * its stars into chunks: scanChunk takes off the next one, matchChunk tries it at one position of
 * the name, and match moves that position forward as far as a star allows. A malformed pattern is
 * an error even when the name has already failed to match, so each path to a mismatch still reads
 * the remaining chunks.
 */
#include "lib/base/glob.h"

#include <filesystem>

#include "lib/base/utf8.h"

namespace kv {
namespace {

Error badPattern() { return Error("syntax error in pattern"); }

struct Matcher {
  char sep;
  bool escapes;

  // The leading stars, then the text up to the next star outside a class.
  void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) const {
    star = false;
    while (!pattern.empty() && pattern[0] == '*') {
      pattern.remove_prefix(1);
      star = true;
    }
    bool inRange = false;
    size_t i = 0;
    for (; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '\\' && escapes) {
        // Steps over the escaped character so that "\*" does not end the chunk. A lone backslash
        // at the end stays in, for matchChunk to reject.
        if (i + 1 < pattern.size()) ++i;
      } else if (c == '[') {
        inRange = true;
      } else if (c == ']') {
        inRange = false;
      } else if (c == '*' && !inRange) {
        break;
      }
    }
    chunk = pattern.substr(0, i);
    pattern.remove_prefix(i);
  }

  // One class bound, unescaped.
  Error classChar(std::string_view& chunk, char32_t& r) const {
    if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return badPattern();
    if (chunk[0] == '\\' && escapes) {
      chunk.remove_prefix(1);
      if (chunk.empty()) return badPattern();
    }
    auto [rune, n] = DecodeRune(chunk);
    r = rune;
    chunk.remove_prefix(n);
    // A bound can't be the last thing in a chunk, as the closing bracket must follow. This also
    // lets the caller read chunk[0] right after a successful call.
    if ((rune == kRuneError && n == 1) || chunk.empty()) return badPattern();
    return {};
  }

  // Matches chunk at the start of s, leaving the rest of s in rest. After a mismatch it goes
  // on through the chunk only to check that it is well formed.
  Result<bool> matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) const {
    bool failed = false;
    while (!chunk.empty()) {
      // From here on s is read only while failed is false, which guarantees it is not empty.
      if (!failed && s.empty()) failed = true;
      char c = chunk[0];
      if (c == '[') {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = DecodeRune(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        for (int ranges = 0;; ++ranges) {
          // A ']' closes the class only after at least one item, so "[]a]" is malformed. The
          // separator gets no special treatment in a class and can match there.
          if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (auto err = classChar(chunk, lo)) return err;
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (auto err = classChar(chunk, hi)) return err;
          }
          if (lo <= r && r <= hi) match = true;
        }
        if (match == negated) failed = true;
        continue;
      }
      if (c == '?') {
        if (!failed) {
          if (s[0] == sep) failed = true;
          s.remove_prefix(DecodeRune(s).second);
        }
        chunk.remove_prefix(1);
        continue;
      }
      if (c == '\\' && escapes) {
        chunk.remove_prefix(1);
        if (chunk.empty()) return badPattern();
      }
      if (!failed) {
        // Literals compare byte by byte, with no case folding on either style.
        if (chunk[0] != s[0]) failed = true;
        s.remove_prefix(1);
      }
      chunk.remove_prefix(1);
    }
    if (failed) return false;
    rest = s;
    return true;
  }

  Result<bool> match(std::string_view pattern, std::string_view name) const {
    while (!pattern.empty()) {
      bool star;
      std::string_view chunk;
      scanChunk(pattern, star, chunk);
      // A trailing star matches the rest unless it crosses a separator.
      if (star && chunk.empty()) return name.find(sep) == std::string_view::npos;
      std::string_view rest;
      auto ok = matchChunk(chunk, name, rest);
      // The last chunk must use up the name.
      if (ok.ok() && *ok && (rest.empty() || !pattern.empty())) {
        name = rest;
        continue;
      }
      if (!ok.ok()) return ok;
      bool advanced = false;
      if (star) {
        // The star takes name[0] to name[i], so the loop ends at the first separator.
        for (size_t i = 0; i < name.size() && name[i] != sep; ++i) {
          auto skip = matchChunk(chunk, name.substr(i + 1), rest);
          if (!skip.ok()) return skip;
          // For "*.dll" on "a.dll.dll" the first hit leaves ".dll" over, so the search goes on to
          // the second, which uses up the name.
          if (!*skip || (pattern.empty() && !rest.empty())) continue;
          name = rest;
          advanced = true;
          break;
        }
      }
      if (advanced) continue;
      // No match; the rest of the pattern must still be well formed.
      while (!pattern.empty()) {
        scanChunk(pattern, star, chunk);
        std::string_view ignored;
        // An empty name makes any non-empty chunk fail at once, leaving only the syntax check.
        if (auto r = matchChunk(chunk, "", ignored); !r.ok()) return r;
      }
      return false;
    }
    return name.empty();
  }
};

}  // namespace

GlobStyle NativeGlobStyle() {
  return std::filesystem::path::preferred_separator == '\\' ? GlobStyle::kWindows : GlobStyle::kPosix;
}

Result<bool> GlobMatch(std::string_view pattern, std::string_view name, GlobStyle style) {
  Matcher m = style == GlobStyle::kWindows ? Matcher{'\\', false} : Matcher{'/', true};
  return m.match(pattern, name);
}

}  // namespace kv
