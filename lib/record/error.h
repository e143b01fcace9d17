// The error value shared by every package: empty means "no error" and prints as "<nil>".
// Failures travel as values; no exception crosses a package boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace record {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0)
      : text_(std::move(text)), code_(code), set_(true) {}

  // True when an error is present, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }

  const std::string& text() const { return text_; }
  // A number the failing library attached (a MySQL server error number, for one); 0 when none.
  int code() const { return code_; }

  // "%v" form: the text, or "<nil>" when there is no error.
  std::string String() const { return set_ ? text_ : std::string("<nil>"); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  int code_ = 0;
  bool set_ = false;
};

namespace detail {
// Ends the process: a caller read the value of a result that holds an error.
[[noreturn]] void ValueOfFailedResult(const Error& err);
}  // namespace detail

// A value, or the error that kept it from being made: never both. Reading the value of a
// result that holds an error ends the process with that error on standard error, so a
// missing check cannot pass a made-up value on. A result made from "no error" holds an error
// that says so.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err)                              // NOLINT: implicit by design
      : err_(err ? std::move(err) : Error("record::Result made from no error")) {}

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & { return check(), *value_; }
  const T& value() const& { return check(), *value_; }
  T&& value() && { return check(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  void check() const {
    if (!value_) detail::ValueOfFailedResult(err_);
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace record
