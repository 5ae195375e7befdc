// Stand-in kernel compiler of the kit. Accepts exactly
//   lindelc --target TARGET -O2 [FLAG...] SOURCE -o OUTPUT
// where SOURCE is an object description (zoa/kit/object_text.h); checks it and writes the ".gp" file.
// Environment: LINDELC_ARGS_FILE (append the arguments, one per line), LINDELC_SIGNALS_FILE
// (append the blocked and ignored signals it started with), LINDELC_EXIT (exit with this status),
// LINDELC_SIGNAL (die by this signal).
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "standin_common.h"
#include "zoa/kit/object_text.h"

int main(int argc, char** argv) {
  zoa::kit::log_arguments("LINDELC_ARGS_FILE", argc, argv);
  zoa::kit::log_signals("LINDELC_SIGNALS_FILE");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 6 || args[0] != "--target" || args[2] != "-O2" || args[args.size() - 2] != "-o") {
    std::cerr << "usage: lindelc --target TARGET -O2 [FLAG...] SOURCE -o OUTPUT\n";
    return 2;
  }
  zoa::kit::fail_if_asked("lindelc", "LINDELC");
  zoa::kit::GpFile gp;
  gp.target = args[1];
  gp.flags.assign(args.begin() + 3, args.end() - 3);
  const std::string& source = args[args.size() - 3];
  const std::string& output = args.back();
  if (gp.target != "zoa21") {
    std::cerr << "lindelc: error: unknown target '" << gp.target << "'\n";
    return 1;
  }
  auto text = zoa::kit::read_text(source);
  if (!text) {
    std::cerr << "lindelc: error: cannot read " << source << "\n";
    return 1;
  }
  try {
    zoa::kit::parse_description(*text);
  } catch (const zoa::kit::DescriptionError& e) {
    std::cerr << "lindelc: error: " << source << ": " << e.what() << "\n";
    return 1;
  }
  gp.source = *text;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << zoa::kit::format_gp(gp);
  if (!out.flush()) {
    std::cerr << "lindelc: error: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
