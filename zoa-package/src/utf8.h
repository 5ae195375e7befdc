// UTF-8 checking of package texts, with the position of the first fault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zoa::package {

// The description of the first invalid sequence, or nothing when `text` is valid UTF-8.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace zoa::package
