#include "share/comm/gob.h"

#include <algorithm>
#include <cstring>

#include "lib/base/format.h"

namespace kivet::gob {

namespace {
const kv::Error& unexpectedEOF() {
  static const kv::Error e("unexpected EOF");
  return e;
}
}  // namespace

void PutUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  uint8_t be[8];
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) be[7 - n++] = static_cast<uint8_t>(x);
  out.push_back(static_cast<char>(256 - n));
  out.append(reinterpret_cast<const char*>(be + 8 - n), n);
}

void PutInt(std::string& out, int64_t v) {
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

void PutBytes(std::string& out, std::span<const uint8_t> b) {
  PutUint(out, b.size());
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

void PutString(std::string& out, std::string_view s) {
  PutUint(out, s.size());
  out.append(s);
}

std::string Frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 9);
  PutUint(out, body.size());
  out.append(body);
  return out;
}

kv::Result<uint64_t> Reader::Uint() {
  if (remaining() < 1) return unexpectedEOF();
  uint8_t b = b_[pos_];
  if (b < 0x80) {
    ++pos_;
    return uint64_t{b};
  }
  size_t n = 256 - b;
  if (n > 8) return kv::Error("gob: encoded unsigned integer out of range");
  if (n > remaining() - 1) return unexpectedEOF();
  uint64_t v = 0;
  for (size_t i = 1; i <= n; ++i) v = (v << 8) | b_[pos_ + i];
  pos_ += n + 1;
  return v;
}

kv::Result<int64_t> Reader::Int() {
  auto u = Uint();
  if (!u.ok()) return u.error();
  uint64_t x = *u;
  return static_cast<int64_t>((x & 1) ? ~(x >> 1) : (x >> 1));
}

kv::Result<std::span<const uint8_t>> Reader::Bytes() {
  size_t save = pos_;
  auto n = Uint();
  if (!n.ok()) return n.error();
  if (*n > remaining()) {
    pos_ = save;
    return unexpectedEOF();
  }
  auto s = b_.subspan(pos_, *n);
  pos_ += *n;
  return s;
}

kv::Result<std::string> Reader::String() {
  auto b = Bytes();
  if (!b.ok()) return b.error();
  return std::string(b->begin(), b->end());
}

namespace {

// CommonType: name (0) and own type number (1).
kv::Error readCommon(Reader& r, TypeDesc& t, int64_t& id) {
  return ReadRecord(r, [&](int64_t f) -> kv::Error {
    if (f == 0) {
      auto s = r.String();
      if (!s.ok()) return s.error();
      t.name = std::move(*s);
      return {};
    }
    if (f == 1) {
      auto v = r.Int();
      if (!v.ok()) return v.error();
      id = *v;
      return {};
    }
    return kv::Error("gob: bad type description");
  });
}

kv::Error readInt(Reader& r, int64_t& out) {
  auto v = r.Int();
  if (!v.ok()) return v.error();
  out = *v;
  return {};
}

kv::Error readFields(Reader& r, std::vector<FieldDesc>& fields) {
  auto n = r.Uint();
  if (!n.ok()) return n.error();
  if (*n > kMaxFields) return kv::Error("gob: too many fields in record description");
  for (uint64_t i = 0; i < *n; ++i) {
    FieldDesc fd;
    auto err = ReadRecord(r, [&](int64_t f) -> kv::Error {
      if (f == 0) {
        auto s = r.String();
        if (!s.ok()) return s.error();
        fd.name = std::move(*s);
        return {};
      }
      if (f == 1) return readInt(r, fd.type);
      return kv::Error("gob: bad field description");
    });
    if (err) return err;
    fields.push_back(std::move(fd));
  }
  return {};
}

}  // namespace

kv::Error Types::Define(int64_t id, Reader& r) {
  if (id < kFirstUserType) return kv::Errorf("gob: type id %d redefines a predefined type", id);
  if (types_.count(id)) return kv::Errorf("gob: duplicate type id %d", id);
  if (types_.size() >= kMaxTypes) return kv::Error("gob: too many types");
  TypeDesc t;
  int present = 0;
  int64_t ownId = 0;
  auto err = ReadRecord(r, [&](int64_t f) -> kv::Error {
    if (f > 6) return kv::Error("gob: bad type description");
    ++present;
    static constexpr TypeDesc::Kind kinds[] = {TypeDesc::Kind::kArray,  TypeDesc::Kind::kSlice,
                                               TypeDesc::Kind::kRecord, TypeDesc::Kind::kMap,
                                               TypeDesc::Kind::kSelfEncoding, TypeDesc::Kind::kBinary,
                                               TypeDesc::Kind::kText};
    t.kind = kinds[f];
    return ReadRecord(r, [&](int64_t g) -> kv::Error {
      if (g == 0) return readCommon(r, t, ownId);
      switch (t.kind) {
        case TypeDesc::Kind::kArray:
          if (g == 1) return readInt(r, t.elem);
          if (g == 2) return readInt(r, t.len);
          break;
        case TypeDesc::Kind::kSlice:
          if (g == 1) return readInt(r, t.elem);
          break;
        case TypeDesc::Kind::kRecord:
          if (g == 1) return readFields(r, t.fields);
          break;
        case TypeDesc::Kind::kMap:
          if (g == 1) return readInt(r, t.key);
          if (g == 2) return readInt(r, t.elem);
          break;
        default:
          break;
      }
      return kv::Error("gob: bad type description");
    });
  });
  if (err) return err;
  if (present != 1) return kv::Error("gob: bad type description");
  if (t.kind == TypeDesc::Kind::kArray && t.len < 0) return kv::Error("gob: bad array length");
  types_.emplace(id, std::move(t));
  return {};
}

const TypeDesc* Types::Find(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

kv::Error Types::known(int64_t id) const {
  if ((id >= kBool && id <= kInterface) || types_.count(id)) return {};
  return kv::Errorf("gob: unknown type id %d", id);
}

kv::Error Types::Skip(Reader& r, int64_t id, int depth) const {
  if (depth > kMaxDepth) return kv::Error("gob: values nested too deeply");
  if (auto err = known(id)) return err;
  auto uints = [&r](int n) -> kv::Error {
    for (int i = 0; i < n; ++i) {
      auto v = r.Uint();
      if (!v.ok()) return v.error();
    }
    return {};
  };
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      return uints(1);
    case kComplex:
      return uints(2);
    case kBytes:
    case kString: {
      auto b = r.Bytes();
      return b.ok() ? kv::Error() : b.error();
    }
    case kInterface:
      return kv::Error("gob: interface values are not supported");
    default:
      break;
  }
  const TypeDesc& t = *Find(id);
  // Every element takes at least one byte, so a count beyond the bytes left is a lie.
  auto count = [&r]() -> kv::Result<uint64_t> {
    auto n = r.Uint();
    if (!n.ok()) return n.error();
    if (*n > r.remaining()) return unexpectedEOF();
    return *n;
  };
  switch (t.kind) {
    case TypeDesc::Kind::kArray:
    case TypeDesc::Kind::kSlice:
    case TypeDesc::Kind::kMap: {
      auto n = count();
      if (!n.ok()) return n.error();
      if (t.kind == TypeDesc::Kind::kArray && *n != static_cast<uint64_t>(t.len))
        return kv::Error("gob: length mismatch in array");
      for (uint64_t i = 0; i < *n; ++i) {
        if (t.kind == TypeDesc::Kind::kMap) {
          if (auto err = Skip(r, t.key, depth + 1)) return err;
        }
        if (auto err = Skip(r, t.elem, depth + 1)) return err;
      }
      return {};
    }
    case TypeDesc::Kind::kRecord:
      return ReadRecord(r, [&](int64_t f) -> kv::Error {
        if (f >= static_cast<int64_t>(t.fields.size())) return kv::Error("gob: field number out of range");
        return Skip(r, t.fields[f].type, depth + 1);
      });
    default: {
      auto b = r.Bytes();
      return b.ok() ? kv::Error() : b.error();
    }
  }
}

kv::Error MessageReader::fill(size_t need) {
  while (end_ - start_ < need) {
    if (buf_.size() - start_ < need || end_ == buf_.size()) {
      if (end_ > start_) std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      if (buf_.size() < need) buf_.resize(std::max<size_t>(need, 64 * 1024));
    }
    auto n = s_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) return n.error();
    end_ += *n;
  }
  return {};
}

kv::Result<std::span<const uint8_t>> MessageReader::Next() {
  if (auto err = fill(1)) return err;  // a clean end here is the end of the stream
  size_t head = buf_[start_] < 0x80 ? 1 : 1 + (256 - buf_[start_]);
  if (head > 9) return kv::Error("gob: encoded unsigned integer out of range");
  if (auto err = fill(head)) return err.is(kv::ErrorKind::kEOF) ? unexpectedEOF() : err;
  Reader hr(std::span<const uint8_t>(buf_.data() + start_, head));
  uint64_t len = hr.Uint().value();
  if (len == 0) return kv::Error("gob: empty message");
  if (len > kMaxMessage) return kv::Errorf("gob: message of %d bytes exceeds the limit of %d", len, kMaxMessage);
  if (auto err = fill(head + len)) return err.is(kv::ErrorKind::kEOF) ? unexpectedEOF() : err;
  std::span<const uint8_t> body(buf_.data() + start_ + head, len);
  start_ += head + len;
  return body;
}

}  // namespace kivet::gob
