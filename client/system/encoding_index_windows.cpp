// The code pages of the table, converted with MultiByteToWideChar/WideCharToMultiByte.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "client/system/encoding_index_platform.h"
#include "lib/base/format.h"
#include "lib/base/windows/wintext.h"

namespace kivet {
namespace {

// Stateful code pages: the conversion calls take no flags and report no default-character use.
bool flaglessCodePage(unsigned cp) {
  return cp == 42 || (50220 <= cp && cp <= 50229) || cp == 52936 || cp == 54936 || (57002 <= cp && cp <= 57011) ||
         cp == 65000;
}

// Strict decoding of bytes in a code page; false when they are not a whole valid sequence.
bool decodeStrict(unsigned cp, std::string_view bytes, std::wstring& out) {
  DWORD flags = flaglessCodePage(cp) ? 0 : MB_ERR_INVALID_CHARS;
  int len = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(cp, flags, bytes.data(), len, nullptr, 0);
  if (n <= 0) return false;
  out.resize(n);
  return MultiByteToWideChar(cp, flags, bytes.data(), len, out.data(), n) == n;
}

class CodePageEncoding : public TextEncoding {
 public:
  CodePageEncoding(unsigned cp, std::string display) : cp_(cp), display_(std::move(display)) {
    CPINFO info;
    if (GetCPInfo(cp, &info)) maxCharSize_ = std::max<unsigned>(1, info.MaxCharSize);
  }

  std::string Name() const override { return display_; }

  kv::Result<std::string> FromUTF8(std::string_view text) const override {
    if (text.empty()) return std::string();
    if (text.size() > INT_MAX) return kv::Error("encoding: text too long");
    std::wstring wide;
    if (!decodeStrict(CP_UTF8, text, wide)) return kv::Error("encoding: invalid UTF-8");
    if (cp_ == CP_UTF8) return std::string(text);

    bool flagless = flaglessCodePage(cp_);
    DWORD flags = flagless ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultOut = flagless ? nullptr : &usedDefault;
    int wlen = static_cast<int>(wide.size());
    int n = WideCharToMultiByte(cp_, flags, wide.data(), wlen, nullptr, 0, nullptr, usedDefaultOut);
    if (n <= 0) return kv::Errorf("encoding: %s", kv::LastWinErrorText());
    std::string out(n, '\0');
    if (WideCharToMultiByte(cp_, flags, wide.data(), wlen, out.data(), n, nullptr, usedDefaultOut) != n) {
      return kv::Errorf("encoding: %s", kv::LastWinErrorText());
    }
    if (usedDefault) return kv::Error("encoding: rune not supported by encoding.");
    if (flagless) {
      // These report no default-character use: a character lost on the way shows on the way back.
      std::wstring back;
      if (!decodeStrict(cp_, out, back) || back != wide) return kv::Error("encoding: rune not supported by encoding.");
    }
    return out;
  }

  kv::Result<std::string> ToUTF8(std::string_view bytes) const override {
    if (bytes.empty()) return std::string();
    if (bytes.size() > INT_MAX) return kv::Error("decoding: input too long");
    std::wstring wide;
    if (!decodeStrict(cp_, bytes, wide)) wide = decodeReplacing(bytes);
    return kv::UTF8FromWide(wide);
  }

 private:
  // Character by character: the shortest valid sequence at each position, else one byte as U+FFFD.
  std::wstring decodeReplacing(std::string_view bytes) const {
    std::wstring out, unit;
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t len = 0;
      for (size_t n = 1; n <= maxCharSize_ && pos + n <= bytes.size() && len == 0; ++n) {
        if (decodeStrict(cp_, bytes.substr(pos, n), unit)) len = n;
      }
      if (len == 0) {
        out += L'\xFFFD';
        len = 1;
      } else {
        out += unit;
      }
      pos += len;
    }
    return out;
  }

  unsigned cp_;
  std::string display_;
  unsigned maxCharSize_ = 1;
};

}  // namespace

std::shared_ptr<const TextEncoding> MakeEncoding(const CodePageRow& row) {
  // A code page this system has no tables for counts as one without converter.
  if (!IsValidCodePage(row.codePage)) return nullptr;
  return std::make_shared<CodePageEncoding>(row.codePage, std::string(row.display));
}

}  // namespace kivet
