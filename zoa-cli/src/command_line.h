// The command-line grammar of all subcommands.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "zoa/cli/command.h"

namespace zoa::cli {

// How a run ends when the command line itself settles it: help, version or a usage error.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` is the full argument vector, program name first.
std::variant<Arguments, ParseExit> parse_arguments(const std::vector<std::string>& args);

}  // namespace zoa::cli
