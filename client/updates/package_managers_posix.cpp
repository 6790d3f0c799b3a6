/*
 * Offers apt as the one update source of this build.
 */
#include "client/updates/apt.h"

namespace kivet {

std::vector<std::shared_ptr<PackageManager>> PackageManagers() { return {std::make_shared<AptPackageManager>()}; }

}  // namespace kivet
