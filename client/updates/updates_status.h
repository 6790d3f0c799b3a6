// The payload of "updates_status": the pending updates and the reboot state of the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/timefmt.h"
#include "share/json.h"

namespace kivet {

struct UpdateSummary {
  std::string Title;
  std::string Description;
  bool RebootRequired = false;
  bool IsSecurityUpdate = false;
};

struct UpdatesStatus {
  kv::SystemTime Refreshed{};
  int64_t UpdatesAvailable = 0;
  int64_t SecurityUpdatesAvailable = 0;
  // Empty ([]) when nothing is pending, absent (null) when the query failed.
  std::optional<std::vector<UpdateSummary>> UpdateSummaries;
  bool RebootPending = false;
  std::string Error;  // left out of the JSON when empty
  std::string Hint;   // likewise
};

// Keys in the record's order; "refreshed" in local time.
Json ToJSON(const UpdatesStatus& s);

// The status of a query that found summaries: counts from the list.
UpdatesStatus StatusOf(std::vector<UpdateSummary> summaries, bool rebootPending);

}  // namespace kivet
