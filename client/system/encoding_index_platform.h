// What each platform's converter facility gives the encoding index; only the index uses it.
#pragma once

#include <memory>

#include "client/system/code_pages.h"
#include "client/system/encoding_index.h"

namespace kivet {

// The converter for one row of the table; null when this system cannot convert it. Opens
// nothing yet: a converter is loaded when it is first used.
std::shared_ptr<const TextEncoding> MakeEncoding(const CodePageRow& row);

}  // namespace kivet
