#include <string>
#include <vector>

#include "run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zoa::cli::run_program(args);
}
