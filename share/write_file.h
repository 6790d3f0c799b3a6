// Whole-file writes that replace a file in one step.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

// Replaces path with data, so that readers and a crash at any point see either the old file
// or the new one, never a part. The data goes to a new temporary file beside path, created
// with the mode (POSIX permission bits, applied exactly, whatever the umask) and never wider
// access, is flushed to disk and then renamed over path; on POSIX the directory is flushed
// too, best effort. The new file does not keep an old file's mode, owner or links. Windows
// ignores the mode: the file gets the ACL its directory passes on. On failure the temporary
// file is gone and path is as it was; the error names the step, path and the system's reason.
kv::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace kivet
