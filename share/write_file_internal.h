// What the platform halves of WriteFileAtomic share, and the seam its tests use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/base/format.h"
#include "share/random/random.h"

namespace kivet::write_file_internal {

// Runs when the temporary file holds the data and is on disk, just before it replaces the
// target; an error from it fails the write at that point. Set only by tests.
using BeforeRenameHook = kv::Error (*)(const std::string& tempPath);
inline std::atomic<BeforeRenameHook> beforeRename{nullptr};

// A fresh name in path's directory, so that the rename stays within one file system.
inline std::string TempPathFor(const std::string& path) {
  return path + kv::Sprintf(".tmp-%08x", RandomInt(int64_t{1} << 32));
}

// Names tried before a write gives up: one is taken only by another write under way or by
// what a crashed one left.
inline constexpr int kTempNameAttempts = 8;

}  // namespace kivet::write_file_internal
