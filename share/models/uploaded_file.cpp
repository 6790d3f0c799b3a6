#include "share/models/uploaded_file.h"

#include "lib/base/format.h"
#include "lib/base/glob.h"

namespace kivet {

kv::Error ParseAndValidateFilePushConfig(const FileReceptionConfig& config) {
  for (const auto& pattern : Items(config.Protected)) {
    // Matching reads the whole pattern, so any sample path reveals a malformed one.
    if (auto r = kv::GlobMatch(pattern, "/test", kv::NativeGlobStyle()); !r) {
      return r.error().rewrap(kv::Sprintf("invalid glob pattern %s: %v", pattern, r.error()));
    }
  }
  return {};
}

}  // namespace kivet
