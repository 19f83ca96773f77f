// The outcome of a platform operation that can fail: its value, or the text of its failure.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

// A failure, by its text; it converts to a Result of any type.
struct Failure {
  std::string error;
};

// A value, or the text of the error that prevented it. There is deliberately no conversion to
// bool: callers ask ok() and read value or error.
template <class T>
struct [[nodiscard]] Result {
  Result(T made) : value(std::move(made)) {}
  Result(Failure failure) : error(std::move(failure.error)) {}

  std::optional<T> value;  // set on success
  std::string error;       // set on failure

  bool ok() const { return value.has_value(); }
};

// The outcome of an operation that gives nothing back.
template <>
struct [[nodiscard]] Result<void> {
  Result() = default;
  Result(Failure failure) : failed(true), error(std::move(failure.error)) {}

  bool failed = false;
  std::string error;  // set on failure

  bool ok() const { return !failed; }
};

using Status = Result<void>;

}  // namespace platform
