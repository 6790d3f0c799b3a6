// Shell file-name patterns: '*' runs of non-separators, '?' one non-separator, '[...]' classes
// with ranges and '^' negation. Windows paths use '\' as separator and have no escape
// character; POSIX paths use '/' and escape with '\'.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace kv {

enum class GlobStyle { kWindows, kPosix };

// The style of this platform's paths.
GlobStyle NativeGlobStyle();

// Whether the whole of name matches pattern; "syntax error in pattern" for a malformed one.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name, GlobStyle style);

}  // namespace kv
