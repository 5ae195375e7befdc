// The host manifest: a small text file describing an application's host exchange protocol.
#pragma once

#include <string_view>

#include "zoa/cli/error.h"
#include "zoa/package.h"

namespace zoa::cli {

// Parses the manifest text into a host exchange. Only the syntax is checked here; whether pages,
// calls and slices fit together is decided by package validation when the package is written.
Result<package::HostExchange> parse_host_manifest(std::string_view text);

}  // namespace zoa::cli
