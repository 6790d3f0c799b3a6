// Text helpers for Win32 calls: UTF-8 <-> UTF-16 and GetLastError texts. Only Windows sources
// include this header; it keeps <windows.h> out of its users.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kv {

// Invalid UTF-8 becomes U+FFFD.
std::wstring WideFromUTF8(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string UTF8FromWide(std::wstring_view s);
// The system's message for a GetLastError code, without the trailing line break.
std::string WinErrorText(unsigned long code);
// WinErrorText(GetLastError()).
std::string LastWinErrorText();
// "<op> <path>: <reason>" for a failed file call, the reason starting in lower case as the
// agent's error texts do.
Error WinPathError(std::string_view op, const std::string& path, unsigned long code);

}  // namespace kv
