// Error values shared across the agent's parts.
#pragma once

#include "lib/base/error.h"

namespace kivet {

// The refusal of every file push while [file-reception] is off.
const kv::Error& ErrUploadsDisabled();

}  // namespace kivet
