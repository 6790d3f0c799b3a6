/*
 * Gives ToLocal on Windows: localtime_s supplies the fields, and a failed lookup returns the UTC
 * time.
 */
#include <time.h>

#include "lib/base/timefmt.h"

namespace kv {

CivilTime ToLocal(SystemTime t) {
  CivilTime c = ToUTC(t);
  time_t secs = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  struct tm tm {};
  if (localtime_s(&tm, &secs) != 0) return c;
  // struct tm carries no offset here, so the local fields are counted as UTC seconds and the true
  // seconds taken off: one hour east gives 3600.
  int64_t localSecs = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                      tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.offsetSeconds = static_cast<int>(localSecs - static_cast<int64_t>(secs));
  return c;
}

}  // namespace kv
