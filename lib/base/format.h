// printf-style formatting with the verbs the agent's messages use: %v %+v %s %q %d %x %X
// %f %g %t %c %T(type name) %w(wrapped error text) %% with flags, width and precision.
// Durations print in their compact text form (1m30s), errors as their text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"

namespace kv {

struct FmtArg {
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kDuration, kNil };
  Kind kind = Kind::kNil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
  const char* type = "";

  FmtArg() = default;
  FmtArg(bool v) : kind(Kind::kBool), b(v), type("bool") {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  FmtArg(T v) : kind(Kind::kInt), i(v), type("int") {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                          !std::is_same_v<T, bool>, int> = 0>
  FmtArg(T v) : kind(Kind::kUint), u(v), type("uint") {}  // NOLINT
  FmtArg(char v) : kind(Kind::kInt), i(v), type("int32") {}  // NOLINT
  FmtArg(double v) : kind(Kind::kFloat), f(v), type("float64") {}  // NOLINT
  FmtArg(float v) : kind(Kind::kFloat), f(v), type("float32") {}  // NOLINT
  FmtArg(const char* v) : kind(Kind::kString), s(v ? v : ""), type("string") {}  // NOLINT
  FmtArg(std::string_view v) : kind(Kind::kString), s(v), type("string") {}  // NOLINT
  FmtArg(const std::string& v) : kind(Kind::kString), s(v), type("string") {}  // NOLINT
  FmtArg(const Error& e) : kind(e ? Kind::kString : Kind::kNil), s(e.text()), type("*errors.errorString") {}  // NOLINT
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d)  // NOLINT
      : kind(Kind::kDuration), i(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type("time.Duration") {}
};

std::string FormatV(std::string_view format, const std::vector<FmtArg>& args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatV(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Index of the argument the first %w of format consumes, or -1.
int WrappedArgIndex(std::string_view format);

namespace detail {
inline const Error* asError(const Error& e) { return &e; }
template <class T>
const Error* asError(const T&) { return nullptr; }
}  // namespace detail

// An error whose text is the formatted message; a %w argument's error stays its cause, so
// its kind is still found through the new error.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::string text = Sprintf(format, args...);
  const int wrapped = WrappedArgIndex(format);
  const Error* cause = nullptr;
  int i = 0;
  ((i++ == wrapped ? (void)(cause = detail::asError(args)) : (void)0), ...);
  if (cause && *cause) return cause->rewrap(std::move(text));
  return Error(std::move(text));
}

// Double-quoted with Go-style escapes (%q).
std::string Quote(std::string_view s);

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// Standard base64 with padding (RFC 4648 §4).
std::string Base64(std::string_view in);

}  // namespace kv
