// The Windows rules for finding an interpreter along the PATH, as plain functions so that
// every platform builds and tests them; the platform layer supplies the environment and the
// file-system check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivet {

// The value of name in an environment block of "NAME=value" entries, the name matched without
// regard to ASCII case as Windows does; the first match wins.
std::optional<std::string> EnvValueFold(const std::vector<std::string>& environment, std::string_view name);

// The directories of a PATH value: entries separated by ";", where double quotes may enclose
// a part holding ";" and are removed. Empty entries are dropped: joined with a name they
// would mean the current directory.
std::vector<std::string> SplitPathList(std::string_view value);

// name, with ".exe" appended unless it ends so (case-sensitive), in the first directory of
// pathValue where isFile (exists and is no directory) holds; else the name with ".exe".
std::string InterpreterAbsolutePath(std::string_view name, std::string_view pathValue,
                                    const std::function<bool(const std::string&)>& isFile);

}  // namespace kivet
