/*
 * Reads one process stat line into a PidStat by counting the space-separated fields after the
 * bracketed name.
 */
#include <charconv>

#include "client/monitoring/processes/handler.h"

namespace kivet::monitoring {

bool ParsePidStat(std::string_view line, PidStat& out) {
  // The name may itself contain brackets: in "(we (ird) name)" the first opening and the last
  // closing one give "we (ird) name".
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.comm = std::string(line.substr(open + 1, close - open - 1));
  // Fields after the name, numbered as in proc(5): 3 state, 4 ppid, 9 flags, 14 utime,
  // 15 stime, 23 vsize, 24 rss.
  std::string_view rest = line.substr(close + 1);
  int field = 2;
  size_t i = 0;
  while (i < rest.size() && field < 24) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    ++field;
    std::string_view f = rest.substr(i, j - i);
    uint64_t* target = nullptr;
    switch (field) {
      case 3: out.state = f[0]; break;
      case 4: target = &out.ppid; break;
      case 9: target = &out.flags; break;
      case 14: target = &out.utime; break;
      case 15: target = &out.stime; break;
      case 23: target = &out.vsize; break;
      case 24: target = &out.rssPages; break;
      default: break;
    }
    if (target) {
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), *target);
      (void)p;
      // from_chars leaves the target alone when it fails, for example on a minus sign, so a value
      // from an earlier call would remain.
      if (ec != std::errc()) *target = 0;
    }
    i = j;
  }
  // A short line gives false with out already partly filled.
  return field >= 24;
}

}  // namespace kivet::monitoring
