// The front end's error value: a message with the chain of causes below it, to which a handler may
// add context. The entry point prints it as the error report.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "zoa/support/error.h"

namespace zoa::cli {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // From any component error (anything with message() and causes()).
  template <typename E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
      { e.causes() } -> std::convertible_to<std::vector<std::string>>;
    }
  static Error from(const E& error) {
    Error e(error.message());
    e.causes_ = error.causes();
    return e;
  }
  static Error from(const SystemError& error) { return Error(error.text()); }

  // Wraps this error under a new top message: the old message becomes the first cause.
  Error context(std::string message) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // "Error: ...", then "Caused by:" and the causes, as the entry point writes it.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Turns a component result's error into the front end's error, unchanged.
template <typename E>
  requires requires(const E& e) { Error::from(e); }
std::unexpected<Error> fail(const E& error) {
  return std::unexpected(Error::from(error));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace zoa::cli
