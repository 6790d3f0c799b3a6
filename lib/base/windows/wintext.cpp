/*
 * Converts text between UTF-8 and the UTF-16 of Win32 calls, and builds error texts from system
 * codes. Each conversion calls the API twice, first for the length and then to fill the buffer.
 */
#include "lib/base/windows/wintext.h"

#include <windows.h>

#include <climits>

#include "lib/base/format.h"

namespace kv {

std::wstring WideFromUTF8(std::string_view s) {
  // The API takes int lengths and fails on a length of 0, so both cases give an empty result here.
  if (s.empty() || s.size() > INT_MAX) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string UTF8FromWide(std::wstring_view s) {
  if (s.empty() || s.size() > INT_MAX) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string WinErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates the text and stores its address through the cast pointer. Inserts are
  // ignored because no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || !buf) return Sprintf("error %d", code);
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.remove_suffix(1);
  }
  // text is a view into buf, so it has to be copied before LocalFree.
  std::string out = UTF8FromWide(text);
  LocalFree(buf);
  return out;
}

// Call it directly after the failed call, since a later Win32 call may overwrite the code.
std::string LastWinErrorText() { return WinErrorText(GetLastError()); }

Error WinPathError(std::string_view op, const std::string& path, unsigned long code) {
  std::string reason = WinErrorText(code);
  // The system capitalises its messages.
  if (reason.size() >= 2 && reason[0] >= 'A' && reason[0] <= 'Z' && !(reason[1] >= 'A' && reason[1] <= 'Z')) {
    // A capital in second place skips this, so a leading acronym keeps its case.
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Error(std::string(op) + " " + path + ": " + reason);
}

}  // namespace kv
