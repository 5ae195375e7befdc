// One run of the program after its command line has been parsed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "zoa/cli/command.h"
#include "zoa/cli/error.h"

namespace zoa::cli {

// Runs the subcommand's handler inside the `command` span.
Result<> run_command(Command command);

// Runs `body` and returns its status; an exception escaping it becomes an error report on standard
// error and status 1.
int exit_status_of(const std::function<int()>& body);

// The whole program: logging, command line, handler, report; returns the exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace zoa::cli
