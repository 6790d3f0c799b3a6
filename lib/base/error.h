// Error values in the Go manner: an empty Error is success; a non-empty one carries the
// message text, the chain of wrapped causes and, for the few callers that test it, a kind.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kv {

enum class ErrorKind {
  kNone,
  kGeneric,
  kEOF,         // the stream ended cleanly
  kClosed,      // "use of closed network connection"
  kCanceled,    // "context canceled"
  kDeadline,    // "context deadline exceeded"
  kTimeout,     // a request that got no reply in time
  kAuth,        // the server refused our credentials
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : state_(std::make_shared<State>(State{std::move(text), kind, nullptr})) {}

  static Error Eof() { return Error("EOF", ErrorKind::kEOF); }
  static Error Closed() { return Error("use of closed network connection", ErrorKind::kClosed); }

  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }
  const std::string& text() const {
    static const std::string empty;
    return state_ ? state_->text : empty;
  }
  // Kind of this error or, failing that, of the first wrapped cause that has one.
  ErrorKind kind() const {
    for (auto s = state_; s; s = s->cause) {
      if (s->kind != ErrorKind::kGeneric) return s->kind;
    }
    return state_ ? ErrorKind::kGeneric : ErrorKind::kNone;
  }
  // Whether this error or any error it wraps is of kind k, however deep the wrapping.
  bool is(ErrorKind k) const {
    if (k == ErrorKind::kNone) return !state_;
    for (auto s = state_; s; s = s->cause) {
      if (s->kind == k) return true;
    }
    return false;
  }
  // The error this one wraps (empty when it wraps none).
  Error cause() const {
    Error e;
    if (state_) e.state_ = state_->cause;
    return e;
  }

  // "context: inner", keeping the inner error reachable as the cause.
  Error wrap(const std::string& context) const {
    if (!state_) return {};
    Error e;
    e.state_ = std::make_shared<State>(State{context + ": " + state_->text, ErrorKind::kGeneric, state_});
    return e;
  }
  // A new text around this error (for formats like "invalid config: %v. Check your config file").
  Error rewrap(std::string text, ErrorKind kind = ErrorKind::kGeneric) const {
    if (!state_) return {};
    Error e;
    e.state_ = std::make_shared<State>(State{std::move(text), kind, state_});
    return e;
  }

 private:
  struct State {
    std::string text;
    ErrorKind kind;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// A value or an error, never neither: an empty Error passed for a failure still fails.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err)                              // NOLINT
      : err_(err ? std::move(err) : Error("internal error: a failed result without an error")) {}
  bool ok() const { return err_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace kv
