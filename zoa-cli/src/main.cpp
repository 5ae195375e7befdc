#include <cstdio>
#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  // Copying the arguments allocates before run_program can catch anything.
  try {
    std::vector<std::string> args(argv, argv + argc);
    return zoa::cli::run_program(args);
  } catch (...) {
    std::fputs("Error: out of memory\n", stderr);
    return 1;
  }
}
