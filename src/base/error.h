// Error values and the result type shared by every module.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvex {

// What kind of failure an error is, set where the failure is known. The API turns it into
// the answer's status; nothing else needs to read message texts to tell failures apart.
enum class ErrorKind {
  kInternal,     // a fault of ours or of the host (the default)
  kInvalid,      // the caller's input is wrong
  kNotFound,     // what was asked for does not exist
  kConflict,     // the request collides with the current state
  kTooLarge,     // the input is over a size limit
  kBusy,         // a limit of concurrent work is reached; try again later
  kUnavailable,  // a service the request needs cannot be reached or is not set up
  kForbidden,    // the request is not allowed
  kUnauthorized, // credentials given with the request were refused
  kUpstream,     // an outside service failed or gave an answer that cannot be used
};

// An error: its full message text, its kind, an optional root-cause code and an
// optional wrapped cause. Wrap() builds "context: cause" and keeps the cause's kind.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}
  Error(ErrorKind kind, std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code), kind_(kind) {}

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  std::error_code code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // The same error with another kind (for a caller that knows better what it means).
  Error As(ErrorKind kind) const& {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }
  Error As(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  friend Error Wrap(const Error& cause, std::string_view context);

 private:
  std::string message_;
  std::error_code code_;
  ErrorKind kind_ = ErrorKind::kInternal;
  std::shared_ptr<const Error> cause_;
};

// Wrap returns "context: <cause text>" with the cause reachable.
Error Wrap(const Error& cause, std::string_view context);

// An error from an errno value: "context: <strerror>" carrying the code.
Error ErrnoError(std::string_view context, int err);
// The operating system's text for errno, as this system words it.
std::string ErrnoText(int err);

// Is reports whether the error or any error in its cause chain carries code.
bool Is(const Error& err, std::error_code code);
inline bool Is(const Error& err, std::errc code) { return Is(err, std::make_error_code(code)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// Shorthands for the kinds callers name most.
inline Error Invalid(std::string message) { return Error(ErrorKind::kInvalid, std::move(message)); }
inline Error NotFound(std::string message) { return Error(ErrorKind::kNotFound, std::move(message)); }
inline Error Conflict(std::string message) { return Error(ErrorKind::kConflict, std::move(message)); }

// Quote gives a double-quoted text with Go-style escapes (the %q form).
std::string Quote(std::string_view s);

template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

  T value_or(T other) const& { return has_value() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace orvex

#define ORVEX_CAT2(a, b) a##b
#define ORVEX_CAT(a, b) ORVEX_CAT2(a, b)

// ORVEX_TRY(auto x, expr): evaluates expr (a Result); returns its error from
// the enclosing function, else binds the value.
#define ORVEX_TRY(decl, expr)                                                 \
  auto ORVEX_CAT(orvex_try_, __LINE__) = (expr);                              \
  if (!ORVEX_CAT(orvex_try_, __LINE__))                                       \
    return ORVEX_CAT(orvex_try_, __LINE__).error();                           \
  decl = std::move(*ORVEX_CAT(orvex_try_, __LINE__))

// ORVEX_CHECK(expr): returns the error of a Status or Result.
#define ORVEX_CHECK(expr)                                                     \
  do {                                                                        \
    auto orvex_chk_ = (expr);                                                 \
    if (!orvex_chk_) return orvex_chk_.error();                               \
  } while (0)
