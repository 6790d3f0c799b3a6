#include "share/units.h"

#include <cstdint>
#include <cstdio>

namespace kivet {

std::string HumanSize(uint64_t bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB", "XB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000 && u < 6) {
    v /= 1000;
    ++u;
  }
  // Three significant digits; a value that rounds up to 1000 moves to the next unit.
  // Plain arithmetic: libm stays out of the agent (see agent.cmake).
  auto round3 = [](double x) {
    if (x == 0) return 0.0;
    double scale = 1;
    while (x * scale >= 1000) scale /= 10;
    while (x * scale < 100) scale *= 10;
    return static_cast<double>(static_cast<uint64_t>(x * scale + 0.5)) / scale;
  };
  v = round3(v);
  if (v >= 1000 && u < 6) {
    v = 1;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  std::string s = buf;
  if (s.find('e') != std::string::npos) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    s = buf;
  }
  return s + units[u];
}

}  // namespace kivet
