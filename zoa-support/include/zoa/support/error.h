// Errors shared by every component: the operating system's error value, and the cause chain that a
// component error hands to the front end's error report.
#pragma once

#include <string>
#include <vector>

namespace zoa {

// An error of the operating system, shown as its description and " (os error N)".
struct SystemError {
  int code = 0;
  std::string text() const;
  static SystemError last();  // from errno
};

// What a component error contributes to an error report: its own display text, then each lower
// error it wraps, outermost first.
struct ErrorChain {
  std::string message;
  std::vector<std::string> causes;
};

// Every component error provides `std::string message() const` (its display text) and
// `std::vector<std::string> causes() const` (the wrapped errors' texts, outermost first).
template <typename E>
ErrorChain chain_of(const E& error) {
  return ErrorChain{error.message(), error.causes()};
}

}  // namespace zoa
