// What each platform gives the script files; only script_file.cpp uses it.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

// Creates path (or empties an existing file) with the permission bits 0540 from the start
// (read-only on Windows) and writes data into it. Written in place, not renamed over: the name
// is fresh, and nothing reads the file before the interpreter starts.
kv::Error writeScriptBytes(const std::string& path, std::string_view data);
// Removes path even when it is read-only.
kv::Error removeScriptFile(const std::string& path);

}  // namespace kivet
