// The code pages of the table, converted with glibc's iconv. Its converter modules load on the
// first conversion, so an agent that never converts maps none of them.
#include <iconv.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "client/system/encoding_index_platform.h"
#include "lib/base/format.h"
#include "lib/base/utf8.h"

namespace kivet {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

std::string errnoText(int err) { return std::generic_category().message(err); }

// One conversion descriptor. It keeps shift state and must not be shared, so every call opens
// its own.
class Iconv {
 public:
  Iconv(std::string_view to, std::string_view from)
      : cd_(iconv_open(std::string(to).c_str(), std::string(from).c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Set when a conversion was not exact (a character written as another).
  bool lossy() const { return lossy_; }

  // Converts as much of in as it can, appending to out and consuming from in. 0 when all of it
  // went, else the error that stopped it (EILSEQ, EINVAL for a sequence cut short).
  int convert(std::string_view& in, std::string& out) { return step(&in, out); }
  // Ends the text: emits what the converter holds back and returns to the initial shift state.
  int finish(std::string& out) { return step(nullptr, out); }

 private:
  // Through a fixed buffer: an output grown ahead of the input would be filled anew after every
  // bad byte.
  int step(std::string_view* in, std::string& out) {
    char buf[4096];
    for (;;) {
      char* src = in ? const_cast<char*>(in->data()) : nullptr;
      size_t srcLeft = in ? in->size() : 0;
      char* dst = buf;
      size_t dstLeft = sizeof buf;
      size_t r = iconv(cd_, in ? &src : nullptr, in ? &srcLeft : nullptr, &dst, &dstLeft);
      int err = r == static_cast<size_t>(-1) ? errno : 0;
      out.append(buf, dst - buf);
      if (in) in->remove_prefix(in->size() - srcLeft);
      if (err == 0 && r > 0) lossy_ = true;
      if (err != E2BIG) return err;
    }
  }

  iconv_t cd_;
  bool lossy_ = false;
};

class IconvEncoding : public TextEncoding {
 public:
  IconvEncoding(std::string_view converter, std::string_view display) : converter_(converter), display_(display) {}

  std::string Name() const override { return display_; }

  kv::Result<std::string> FromUTF8(std::string_view text) const override {
    // iconv reports bad input and characters without a code the same way: tell them apart first.
    if (!kv::ValidUTF8(text)) return kv::Error("encoding: invalid UTF-8");
    if (converter_ == "UTF-8") return std::string(text);
    Iconv cd(converter_, "UTF-8");
    if (!cd.ok()) return kv::Errorf("encoding: converter %s unavailable", display_);
    std::string out;
    int err = cd.convert(text, out);
    if (err == 0) err = cd.finish(out);
    // No best fit either: a character written as another one is not supported.
    if (err == EILSEQ || cd.lossy()) return kv::Error("encoding: rune not supported by encoding.");
    if (err != 0) return kv::Errorf("encoding: %s", errnoText(err));
    return out;
  }

  kv::Result<std::string> ToUTF8(std::string_view bytes) const override {
    Iconv cd("UTF-8", converter_);
    if (!cd.ok()) return kv::Errorf("decoding: converter %s unavailable", display_);
    std::string out;
    for (;;) {
      int err = cd.convert(bytes, out);
      if (err == 0) break;
      if (err != EILSEQ && err != EINVAL) return kv::Errorf("decoding: %s", errnoText(err));
      // A byte that starts no valid character, or a character cut short at the end.
      out += kReplacement;
      bytes.remove_prefix(1);
    }
    if (int err = cd.finish(out)) return kv::Errorf("decoding: %s", errnoText(err));
    return out;
  }

 private:
  std::string converter_;
  std::string display_;
};

}  // namespace

std::shared_ptr<const TextEncoding> MakeEncoding(const CodePageRow& row) {
  if (row.iconvName.empty()) return nullptr;
  return std::make_shared<IconvEncoding>(row.iconvName, row.display);
}

}  // namespace kivet
