#include "client/system/encoding_index.h"

#include "client/system/encoding_index_platform.h"

namespace kivet {

std::string EncodingKey(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

kv::Result<std::shared_ptr<const TextEncoding>> LookupEncoding(std::string_view name) {
  static const EncodingIndex index = BuildEncodingIndex();
  auto it = index.find(EncodingKey(name));
  if (it == index.end()) return kv::Error("invalid encoding name");
  return it->second;
}

}  // namespace kivet
