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

// Messages carry text from input files (a manifest line, a symbol name) and from the command line.
// A terminal must not act on what such text holds: control characters are shown escaped, as in text
// log lines, and bytes that are not UTF-8 as U+FFFD. Only a line break stays one, continued under
// the text's first line, so that no text can start a line of the report that looks like its own.
std::string indent_continuation(std::string_view text, std::size_t width) {
  std::string out;
  for (;;) {
    auto end = text.find('\n');
    out += escape_controls(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    out += '\n';
    out.append(width, ' ');
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::string Error::report() const {
  static constexpr std::string_view kLead = "Error: ";
  std::string out = std::string(kLead) + indent_continuation(message_, kLead.size()) + "\n";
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
