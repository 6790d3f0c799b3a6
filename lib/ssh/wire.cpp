/*
 * Decodes and encodes SSH fields at byte level. Reader takes fields from the front of a view by
 * moving one position forward, and a failed read leaves that position where it was. string() is
 * the base for text(), nameList() and mpint(), which check the content afterwards and rewind if it
 * is refused. Writer mirrors this by appending to the caller's vector, with the lengths and big
 * integers built on u32() and raw().
 */
#include "lib/ssh/wire.h"

#include <algorithm>

#include "lib/ssh/limits.h"

namespace kv::ssh::wire {
namespace {

Error truncated(const char* what) { return Error(std::string("ssh: truncated ") + what); }

}  // namespace

Result<uint8_t> Reader::u8() {
  if (remaining() < 1) return truncated("byte");
  return data_[pos_++];
}

Result<uint32_t> Reader::u32() {
  if (remaining() < 4) return truncated("uint32");
  uint32_t v = getU32(data_.data() + pos_);
  pos_ += 4;
  return v;
}

Result<uint64_t> Reader::u64() {
  if (remaining() < 8) return truncated("uint64");
  uint64_t v = (uint64_t{getU32(data_.data() + pos_)} << 32) | getU32(data_.data() + pos_ + 4);
  pos_ += 8;
  return v;
}

Result<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return b.error();
  return *b != 0;  // RFC 4251 §5: any non-zero value is true
}

Result<View> Reader::string() {
  if (remaining() < 4) return truncated("string length");
  uint32_t len = getU32(data_.data() + pos_);
  // The subtraction cannot wrap because four bytes are known to be there, whereas adding 4 to len
  // in 32 bits could. With 5 bytes left and a length of 0xffffffff, the test is 4294967295 > 1 and
  // the read is refused.
  if (len > remaining() - 4) return truncated("string");
  View v = data_.subspan(pos_ + 4, len);
  pos_ += 4 + size_t{len};
  return v;
}

Result<std::string> Reader::text(size_t maxLen) {
  // string() moves past the field before its content is checked, so the old position is kept for
  // putting back on refusal.
  size_t save = pos_;
  auto s = string();
  if (!s) return s.error();
  if (s->size() > maxLen || std::find(s->begin(), s->end(), 0) != s->end()) {
    pos_ = save;
    return Error("ssh: invalid text field");
  }
  return std::string(asText(*s));
}

Result<std::vector<std::string>> Reader::nameList() {
  size_t save = pos_;
  auto s = string();
  if (!s) return s.error();
  if (s->size() > limits::kMaxNameListLength) {
    pos_ = save;
    return Error("ssh: name-list too long");
  }
  std::vector<std::string> names;
  // An empty string is a valid list of no names. It must return here, since the loop would see one
  // empty name and refuse it.
  if (s->empty()) return names;
  std::string_view all = asText(*s);
  size_t start = 0;
  while (true) {
    size_t comma = all.find(',', start);
    std::string_view name = all.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // For "a,," the first pass stores "a" and sets start to 2. The next comma is also at 2, so the
    // name is empty and the whole list is refused. A trailing comma fails the same way.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
      pos_ = save;
      return Error("ssh: invalid name-list");
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

Result<View> Reader::mpint() {
  size_t save = pos_;
  auto s = string();
  if (!s) return s.error();
  View v = *s;
  // The top bit of the first byte is the sign, so it is tested before zeros are stripped: 00 00 81
  // is positive and yields 81, while 80 alone is negative. Zero yields an empty view.
  if (!v.empty() && (v[0] & 0x80)) {
    pos_ = save;
    return Error("ssh: negative mpint");
  }
  while (!v.empty() && v[0] == 0) v = v.subspan(1);
  return v;
}

Result<View> Reader::bytes(size_t n) {
  if (n > remaining()) return truncated("field");
  View v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

View Reader::rest() {
  View v = data_.subspan(pos_);
  pos_ = data_.size();
  return v;
}

Error Reader::expectEnd() const {
  if (remaining() != 0) return Error("ssh: unexpected trailing bytes in message");
  return {};
}

Writer& Writer::u32(uint32_t v) {
  uint8_t b[4];
  putU32(b, v);
  out_.insert(out_.end(), b, b + 4);
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  // The high half goes first to keep the whole value big-endian, as Reader::u64 expects.
  u32(static_cast<uint32_t>(v >> 32));
  return u32(static_cast<uint32_t>(v));
}

Writer& Writer::string(View v) {
  u32(static_cast<uint32_t>(v.size()));
  return raw(v);
}

Writer& Writer::mpint(View m) {
  while (!m.empty() && m[0] == 0) m = m.subspan(1);
  // The length must count the added sign byte: 80 01 is written as length 3, then 00 80 01. Zero
  // is written as length 0 with no bytes.
  bool pad = !m.empty() && (m[0] & 0x80);
  u32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) u8(0);
  return raw(m);
}

Writer& Writer::nameList(const std::vector<std::string>& names) {
  std::string all;
  for (size_t i = 0; i < names.size(); i++) {
    if (i) all += ',';
    all += names[i];
  }
  return string(std::string_view(all));
}

Writer& Writer::raw(View v) {
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

}  // namespace kv::ssh::wire
