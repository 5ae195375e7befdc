#include "zoa/cli/error.h"

#include <fmt/format.h>

#include "zoa/support/file.h"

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

// Messages carry text from input files (a manifest line, a symbol name). A terminal must not act on
// what such text holds: control characters other than line breaks and tabs are shown escaped, and
// bytes that are not UTF-8 as U+FFFD.
std::string printable(const std::string& text) {
  std::string out;
  for (char ch : lossy_utf8(text)) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Continues a cause text that holds line breaks under its first line.
std::string indent_continuation(const std::string& text, std::size_t width) {
  std::string out;
  for (char c : printable(text)) {
    out.push_back(c);
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + indent_continuation(message_, 0) + "\n";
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
