// The index over ICU's converters and its table of IANA aliases.
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <vector>

#include "client/system/encoding_index_platform.h"
#include "lib/base/format.h"

namespace kivet {
namespace {

// Opens a fresh converter per call: ICU converters keep state and are not shareable.
class ConverterHandle {
 public:
  explicit ConverterHandle(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    conv_ = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status)) conv_ = nullptr;
  }
  ~ConverterHandle() {
    if (conv_) ucnv_close(conv_);
  }
  ConverterHandle(const ConverterHandle&) = delete;
  ConverterHandle& operator=(const ConverterHandle&) = delete;
  UConverter* get() const { return conv_; }

 private:
  UConverter* conv_ = nullptr;
};

kv::Error icuError(const char* what, UErrorCode status) {
  return kv::Errorf("%s: %s", what, u_errorName(status));
}

class IcuEncoding : public TextEncoding {
 public:
  IcuEncoding(std::string converter, std::string display)
      : converter_(std::move(converter)), display_(std::move(display)) {}

  std::string Name() const override { return display_; }

  kv::Result<std::string> FromUTF8(std::string_view text) const override {
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return kv::Error("encoding: invalid UTF-8");
    std::vector<UChar> utf16(len + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), len + 1, &len, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return kv::Error("encoding: invalid UTF-8");

    ConverterHandle conv(converter_);
    if (!conv.get()) return kv::Errorf("encoding: converter %s unavailable", display_);
    status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(conv.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    std::string out(static_cast<size_t>(len) * ucnv_getMaxCharSize(conv.get()) + 1, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(conv.get(), out.data(), static_cast<int32_t>(out.size()), utf16.data(), len, &status);
    if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) {
      return kv::Error("encoding: rune not supported by encoding.");
    }
    if (U_FAILURE(status)) return icuError("encoding", status);
    out.resize(n);
    return out;
  }

  kv::Result<std::string> ToUTF8(std::string_view bytes) const override {
    ConverterHandle conv(converter_);
    if (!conv.get()) return kv::Errorf("decoding: converter %s unavailable", display_);
    std::vector<UChar> utf16(bytes.size() * 2 + 1);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) return icuError("decoding", status);
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8WithSub(nullptr, 0, &len, utf16.data(), n, 0xFFFD, nullptr, &st);
    std::string out(len, '\0');
    st = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), len, &len, utf16.data(), n, 0xFFFD, nullptr, &st);
    if (U_FAILURE(st) && st != U_STRING_NOT_TERMINATED_WARNING) return icuError("decoding", st);
    return out;
  }

 private:
  std::string converter_;
  std::string display_;
};

}  // namespace

// Every IANA name and alias ICU knows.
EncodingIndex BuildEncodingIndex() {
  EncodingIndex t;
  for (int32_t i = 0, n = ucnv_countAvailable(); i < n; ++i) {
    const char* conv = ucnv_getAvailableName(i);
    UErrorCode status = U_ZERO_ERROR;
    UEnumeration* names = ucnv_openStandardNames(conv, "IANA", &status);
    if (U_FAILURE(status)) continue;
    std::vector<std::string> aliases;
    int32_t len = 0;
    while (const char* a = uenum_next(names, &len, &status)) aliases.emplace_back(a, len);
    uenum_close(names);
    if (aliases.empty()) continue;
    status = U_ZERO_ERROR;
    const char* mime = ucnv_getStandardName(conv, "MIME", &status);
    std::string display = U_SUCCESS(status) && mime ? mime : aliases.front();
    // UTF-7 is registered, but a console never speaks it: no converter, as in the
    // registry's own index.
    std::shared_ptr<const TextEncoding> enc;
    if (EncodingKey(aliases.front()) != "utf-7") enc = std::make_shared<IcuEncoding>(conv, display);
    for (const auto& a : aliases) t.emplace(EncodingKey(a), enc);
  }
  return t;
}

}  // namespace kivet
