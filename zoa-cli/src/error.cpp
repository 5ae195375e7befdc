#include "zoa/cli/error.h"

#include <fmt/format.h>

namespace zoa::cli {

Error Error::context(std::string message) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  message_ = std::move(message);
  causes_ = std::move(causes);
  return std::move(*this);
}

namespace {

// Continues a cause text that holds line breaks under its first line.
std::string indent_continuation(const std::string& text, std::size_t width) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (!causes_.empty()) {
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
      out += "    " + indent_continuation(causes_[0], 4) + "\n";
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        out += fmt::format("{:>5}: {}\n", i, indent_continuation(causes_[i], 7));
      }
    }
  }
  return out;
}

}  // namespace zoa::cli
