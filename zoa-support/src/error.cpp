#include "zoa/support/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zoa {

std::string SystemError::text() const {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, code);
}

SystemError SystemError::last() { return SystemError{errno}; }

}  // namespace zoa
