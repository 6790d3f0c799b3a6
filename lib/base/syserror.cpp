#include "lib/base/syserror.h"

namespace kv {

Error PathError(std::string_view op, const std::string& path, std::error_code ec) {
  std::string reason = ec.message();
  // The platform capitalises its messages; error texts here start in lower case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return Error(std::string(op) + " " + path + ": " + reason);
}

}  // namespace kv
