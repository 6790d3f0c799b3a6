// What the collectors of a measurement share: the flat result map, the JSON number forms the
// server reads, the 2-decimal rounding and the combined error of several failures.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "share/json.h"

namespace kivet::monitoring {

// The collectors' clock for elapsed times; tests give their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
SteadyNow RealSteadyNow();

// Keys in ascending byte order, as the JSON object is written.
using MeasurementsMap = std::map<std::string, Json>;

Json ToJson(const MeasurementsMap& m);

// A float in its shortest form that reads back the same; one without fraction below 10^21 is
// written as a plain integer.
Json FloatJson(double v);
// The same for a 32-bit float: its own shortest digits, not those of the widened double.
Json Float32Json(float v);

// x*100 + 0.5, truncated, /100 (the mount-point rule).
double Round2Trunc(double v);
// x*100 rounded half away from zero, /100 (the process and network rule).
double Round2(double v);

// "1 error occurred:" or "%d errors occurred:", then each failure on its own line.
class MultiError {
 public:
  void Add(kv::Error e) {
    if (e) errors_.push_back(std::move(e));
  }
  bool empty() const { return errors_.empty(); }
  kv::Error Err() const;

 private:
  std::vector<kv::Error> errors_;
};

}  // namespace kivet::monitoring
