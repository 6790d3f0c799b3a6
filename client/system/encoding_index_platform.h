// What each platform's converter facility gives the encoding index; only the index uses it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "client/system/encoding_index.h"

namespace kivet {

// Name or alias, as EncodingKey gives it, to its encoding; null for a registered name without
// converter.
using EncodingIndex = std::map<std::string, std::shared_ptr<const TextEncoding>>;

// Names match without regard to ASCII letter case.
std::string EncodingKey(std::string_view name);

// Built once, on the first lookup.
EncodingIndex BuildEncodingIndex();

}  // namespace kivet
