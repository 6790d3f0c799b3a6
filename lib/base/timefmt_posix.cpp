/*
 * Gives ToLocal on POSIX: localtime_r supplies the fields and the offset, the nanoseconds stay
 * from ToUTC, and a failed lookup returns the UTC time unchanged.
 */
#include <time.h>

#include "lib/base/timefmt.h"

namespace kv {

CivilTime ToLocal(SystemTime t) {
  CivilTime c = ToUTC(t);
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;  // to_time_t may round
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.offsetSeconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

}  // namespace kv
