#pragma once
// Project error types. The message goes unchanged from `throw` to the user:
// into a job status, a JSON error body, an event line or standard error.
#include <stdexcept>
#include <string>

namespace tb {

// Base of every error that carries a user-facing message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's own failure messages (a step failed, a component is missing).
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// Bad input handed in by a caller (malformed text, out-of-range value).
class ValueError : public Error {
 public:
  using Error::Error;
};

}  // namespace tb
