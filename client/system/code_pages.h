// The code pages a console or script may use, by IANA name: one table for every platform's
// encoding index.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace kivet {

struct CodePageRow {
  unsigned codePage;  // the Windows number; 0: registered, but the agent offers no converter
  std::string_view display;
  // glibc's iconv name for the same table; empty where it has none.
  std::string_view iconvName;
  std::initializer_list<std::string_view> aliases;
};

// Display names are the preferred MIME names, else the registry's primary name.
std::span<const CodePageRow> CodePages();

}  // namespace kivet
