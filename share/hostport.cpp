/*
 * Splits an address at its last colon and joins the parts again, with brackets around hosts that
 * hold colons. The port stays text and is not checked.
 */
#include "share/hostport.h"

#include "lib/base/format.h"

namespace kivet {

kv::Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) { return kv::Errorf("address %s: %s", text, why); };
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  // Where the searches for stray brackets begin, past the pair already accepted. For "[::1]:22"
  // the closing bracket is at 4, so j is 1 and k is 5.
  size_t j = 0, k = 0;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In "[::1]22" it lies inside, so the port is
    // missing.
    if (end + 1 != i) return fail(text[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (text.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(text.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return kv::Sprintf("[%s]:%s", host, port);
  return kv::Sprintf("%s:%s", host, port);
}

}  // namespace kivet
