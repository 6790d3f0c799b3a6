// Win32 helpers of the host facts: UTF-8/UTF-16 conversion, error texts and handle owners.
// Included only by Windows sources.
#pragma once

#include <windows.h>

#include <string>

#include "lib/base/error.h"

namespace kivet::system::win32 {

// The first call measures and the second fills a buffer of that size. The length is passed
// explicitly, so n includes no terminating NUL. Empty text returns early because the API rejects a
// length of 0.
inline std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Measures, then fills, like Widen. The last two arguments have to be null for CP_UTF8, or the
// call fails.
inline std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// "what: <system message>" for a Win32 error code.
inline kv::Error ErrorFrom(const std::string& what, DWORD code) {
  wchar_t* buf = nullptr;
  // With the allocate flag the system creates the buffer and stores its address in buf, hence the
  // cast and the LocalFree. Inserts are ignored because no arguments are passed for placeholders
  // such as %1.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // A code without a system message reads as "error" and its number.
  std::wstring msg = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r' || msg.back() == L'.')) msg.pop_back();
  return kv::Error(what + ": " + Narrow(msg));
}

// Owns a handle; closes it once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    // Without this test, moving a handle onto itself would close it and leave null.
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  // For APIs that store a new handle through a pointer. The handle held so far is closed first, or
  // it would leak.
  HANDLE* out() {
    reset();
    return &h_;
  }
  // Closing the returned handle becomes the caller's duty.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    // Both values count as no handle, since Win32 functions differ in which one they return on
    // failure.
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

// Owns an open registry key.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (k_) RegCloseKey(k_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  // Opens a key of HKEY_LOCAL_MACHINE for reading in the 64-bit view.
  LSTATUS Open(const wchar_t* path) {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &k_);
  }
  // A string value; nullopt-like empty result with the status on failure.
  LSTATUS String(const wchar_t* name, std::string& out) const {
    DWORD size = 0;
    LSTATUS st = RegGetValueW(k_, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size);
    if (st != ERROR_SUCCESS) return st;
    // size counts bytes: 12 bytes make 6 wide characters, plus one spare that stays NUL.
    std::wstring w(size / sizeof(wchar_t) + 1, L'\0');
    st = RegGetValueW(k_, nullptr, name, RRF_RT_REG_SZ, nullptr, w.data(), &size);
    if (st != ERROR_SUCCESS) return st;
    // Cuts at the first NUL, which drops the terminator and the spare character.
    w.resize(wcsnlen(w.c_str(), w.size()));
    out = Narrow(w);
    return ERROR_SUCCESS;
  }
  LSTATUS Dword(const wchar_t* name, DWORD& out) const {
    DWORD size = sizeof out;
    return RegGetValueW(k_, nullptr, name, RRF_RT_REG_DWORD, nullptr, &out, &size);
  }

 private:
  HKEY k_ = nullptr;
};

}  // namespace kivet::system::win32
