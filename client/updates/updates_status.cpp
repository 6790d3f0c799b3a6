/*
 * Builds the update status from a list of summaries and turns it into the JSON that is sent. A
 * failed query keeps its missing list, which becomes null, while an empty list becomes [].
 */
#include "client/updates/updates_status.h"

namespace kivet {

Json ToJSON(const UpdatesStatus& s) {
  Json j = Json::object();
  j["refreshed"] = kv::FormatRFC3339Nano(s.Refreshed);
  j["updates_available"] = s.UpdatesAvailable;
  j["security_updates_available"] = s.SecurityUpdatesAvailable;
  if (s.UpdateSummaries) {
    Json list = Json::array();
    for (const auto& u : *s.UpdateSummaries) {
      Json e = Json::object();
      e["title"] = u.Title;
      e["description"] = u.Description;
      e["reboot_required"] = u.RebootRequired;
      e["is_security_update"] = u.IsSecurityUpdate;
      list.push_back(std::move(e));
    }
    j["update_summaries"] = std::move(list);
  } else {
    j["update_summaries"] = nullptr;
  }
  j["reboot_pending"] = s.RebootPending;
  // Error and hint appear as keys only when they have text.
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Hint.empty()) j["hint"] = s.Hint;
  return j;
}

UpdatesStatus StatusOf(std::vector<UpdateSummary> summaries, bool rebootPending) {
  UpdatesStatus s;
  // Counted before the list is moved away below. Two summaries, one of them a security update,
  // give 2 and 1.
  s.UpdatesAvailable = static_cast<int64_t>(summaries.size());
  for (const auto& u : summaries) s.SecurityUpdatesAvailable += u.IsSecurityUpdate ? 1 : 0;
  s.UpdateSummaries = std::move(summaries);
  s.RebootPending = rebootPending;
  return s;
}

}  // namespace kivet
