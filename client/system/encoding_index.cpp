#include "client/system/encoding_index.h"

#include <map>

#include "client/system/encoding_index_platform.h"

namespace kivet {
namespace {

// Names match without regard to ASCII letter case.
std::string encodingKey(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Name or alias, as encodingKey gives it, to its encoding; null for a registered name without
// converter.
using EncodingIndex = std::map<std::string, std::shared_ptr<const TextEncoding>>;

EncodingIndex buildEncodingIndex() {
  EncodingIndex t;
  for (const auto& row : CodePages()) {
    std::shared_ptr<const TextEncoding> enc;
    if (row.codePage != 0) enc = MakeEncoding(row);
    for (auto a : row.aliases) t.emplace(encodingKey(a), enc);
  }
  return t;
}

}  // namespace

kv::Result<std::shared_ptr<const TextEncoding>> LookupEncoding(std::string_view name) {
  // Built once, on the first lookup.
  static const EncodingIndex index = buildEncodingIndex();
  auto it = index.find(encodingKey(name));
  if (it == index.end()) return kv::Error("invalid encoding name");
  return it->second;
}

}  // namespace kivet
