// The self-describing value stream of the server's UDP framing (Go's encoding/gob wire
// format): integer and byte-string primitives, a bounds-checked reader over one message, the
// table of type descriptions a sender announces, and the length-delimited message reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/stream.h"

namespace kivet::gob {

// Predefined type numbers; a sender numbers its own types from kFirstUserType + 1 upward.
enum : int64_t {
  kBool = 1,
  kInt = 2,
  kUint = 3,
  kFloat = 4,
  kBytes = 5,
  kString = 6,
  kComplex = 7,
  kInterface = 8,
  kWireType = 16,
  kArrayType = 17,
  kCommonType = 18,
  kSliceType = 19,
  kStructType = 20,
  kFieldType = 21,
  kFieldTypeList = 22,
  kMapType = 23,
  kFirstUserType = 64,
};

// Bounds on what a peer can make us hold.
inline constexpr size_t kMaxMessage = 1 << 20;  // one datagram and its address fit many times over
inline constexpr size_t kMaxTypes = 64;         // described types per stream
inline constexpr size_t kMaxFields = 64;        // fields per record description
inline constexpr int kMaxDepth = 16;            // nesting while skipping unknown values

void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);
void PutBytes(std::string& out, std::span<const uint8_t> b);
void PutString(std::string& out, std::string_view s);
// The unsigned count of body, then body, as one message on the stream.
std::string Frame(std::string_view body);

// A non-owning view over one message; the bytes must outlive it. A failed read consumes nothing.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  kv::Result<uint64_t> Uint();
  kv::Result<int64_t> Int();
  kv::Result<std::span<const uint8_t>> Bytes();
  kv::Result<std::string> String();
  size_t remaining() const { return b_.size() - pos_; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Calls field(number) for every field present in the record at r, then checks its end marker.
template <class F>
kv::Error ReadRecord(Reader& r, F&& field);

struct FieldDesc {
  std::string name;
  int64_t type = 0;
};

// One type a sender described.
struct TypeDesc {
  enum class Kind { kArray, kSlice, kRecord, kMap, kSelfEncoding, kBinary, kText };
  Kind kind = Kind::kRecord;
  std::string name;
  int64_t elem = 0;  // array, slice, map
  int64_t key = 0;   // map
  int64_t len = 0;   // array
  std::vector<FieldDesc> fields;  // record
};

// The sender's type descriptions, learned from one stream.
class Types {
 public:
  // Reads the description of type id from the rest of a message.
  kv::Error Define(int64_t id, Reader& r);
  const TypeDesc* Find(int64_t id) const;
  // Consumes one value of type id without keeping it.
  kv::Error Skip(Reader& r, int64_t id, int depth = 0) const;

 private:
  kv::Error known(int64_t id) const;
  std::map<int64_t, TypeDesc> types_;
};

// Reads whole messages off a stream. End of stream before a message is kEOF; inside one it
// is "unexpected EOF".
class MessageReader {
 public:
  explicit MessageReader(kv::Stream& s) : s_(s) {}
  // The message body; valid until the next call.
  kv::Result<std::span<const uint8_t>> Next();

 private:
  kv::Error fill(size_t need);
  kv::Stream& s_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
};

template <class F>
kv::Error ReadRecord(Reader& r, F&& field) {
  int64_t num = -1;
  for (;;) {
    auto delta = r.Uint();
    if (!delta.ok()) return delta.error();
    if (*delta == 0) return {};
    if (*delta > static_cast<uint64_t>(kMaxFields)) return kv::Error("gob: field number out of range");
    num += static_cast<int64_t>(*delta);
    if (num >= static_cast<int64_t>(kMaxFields)) return kv::Error("gob: field number out of range");
    if (auto err = field(num)) return err;
  }
}

}  // namespace kivet::gob
