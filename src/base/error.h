// The one error type of the program: a message and an optional cause.
// Actions return it; only main prints it and turns it into the exit status.
// wrap("fetching runs", err) reads "fetching runs: <cause>" and keeps err as the cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kolta {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  static Error make(std::string message) { return Error(std::move(message), nullptr, 0); }
  // A failure that carries a kind tag (for example kNotExist) for callers that branch on it.
  static Error withCode(std::string message, int code) { return Error(std::move(message), nullptr, code); }

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }
  int code() const { return code_; }
  // True when this error or any error it wraps carries the code.
  bool is(int code) const;

  // "context: cause" with cause kept.
  friend Error wrap(const std::string& context, const Error& cause);
  // Any message built around the cause's text (for "%w" placed elsewhere than the end).
  friend Error wrapWith(std::string message, const Error& cause);

  enum Code { kNone = 0, kNotExist = 1, kTimeout = 2 };

 private:
  Error(std::string message, std::shared_ptr<Error> cause, int code)
      : failed_(true), message_(std::move(message)), cause_(std::move(cause)), code_(code) {}
  bool failed_ = false;
  std::string message_;
  std::shared_ptr<Error> cause_;
  int code_ = 0;
};

Error wrap(const std::string& context, const Error& cause);
Error wrapWith(std::string message, const Error& cause);
inline Error errorf(std::string message) { return Error::make(std::move(message)); }

// A value or an error.
template <class T>
struct [[nodiscard]] Result {
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  T value{};
  Error err;
  bool ok() const { return !err; }
};

}  // namespace kolta
