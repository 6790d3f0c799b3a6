/*
 * Formats the two counters, each loaded separately, as in "[2/7]".
 */
#include "share/connstats.h"

#include "lib/base/format.h"

namespace kivet {

std::string ConnStats::String() const { return kv::Sprintf("[%d/%d]", open.load(), count.load()); }

}  // namespace kivet
