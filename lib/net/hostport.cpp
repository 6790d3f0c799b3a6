/*
 * Splits an address text at its last colon and joins the parts again. Brackets decide where the
 * host ends, and the port is returned as text without any check, so "h:" yields an empty port.
 */
#include "lib/net/hostport.h"

namespace kv {

Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostPort) {
  auto fail = [&](const char* why) { return Error("address " + hostPort + ": " + why); };
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host;
  size_t noOpen = 0, noClose = 0;  // '[' and ']' may not appear from these positions on
  if (hostPort[0] == '[') {
    size_t end = hostPort.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == hostPort.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]:2:3" the bracket is at 4 and the
    // last colon at 7, so there are too many colons.
    if (end + 1 != colon) {
      return fail(hostPort[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostPort.substr(1, end - 1);
    // Steps over the brackets already accepted, so that only further ones are reported.
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (hostPort.find('[', noOpen) != std::string::npos) return fail("unexpected '[' in address");
  if (hostPort.find(']', noClose) != std::string::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{host, hostPort.substr(colon + 1)};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace kv
