#include "share/clientconfig/config.h"

namespace kivet {

std::string DefaultDataDir() { return "C:\\Program Files\\kivet"; }

std::vector<std::string> DefaultProtectedPatterns() { return {"C:\\Windows\\", "C:\\ProgramData"}; }

}  // namespace kivet
