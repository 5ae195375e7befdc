// One run of the program after its command line has been parsed.
#pragma once

#include "zoa/cli/command.h"
#include "zoa/cli/error.h"

namespace zoa::cli {

// Runs the subcommand's handler inside the `command` span.
Result<> run_command(Command command);

// The whole program: logging, command line, handler, report; returns the exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace zoa::cli
