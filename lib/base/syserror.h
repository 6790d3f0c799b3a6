// Texts for failed file-system operations: "<op> <path>: <reason>", the reason in lower case.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "lib/base/error.h"

namespace kv {

Error PathError(std::string_view op, const std::string& path, std::error_code ec);

}  // namespace kv
