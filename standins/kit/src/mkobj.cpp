// zoa-mkobj: builds an ELF object from a text description (see zoa/kit/object_text.h).
//   zoa-mkobj DESCRIPTION [-o OUTPUT]      DESCRIPTION "-" reads standard input; output defaults
//                                          to standard output.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "zoa/kit/object_text.h"

int main(int argc, char** argv) {
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (input.empty()) {
      input = arg;
    } else {
      std::cerr << "usage: zoa-mkobj DESCRIPTION [-o OUTPUT]\n";
      return 2;
    }
  }
  if (input.empty()) {
    std::cerr << "usage: zoa-mkobj DESCRIPTION [-o OUTPUT]\n";
    return 2;
  }
  std::string text;
  if (input == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << "zoa-mkobj: cannot read " << input << "\n";
      return 1;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = zoa::kit::build_from_text(text);
  } catch (const zoa::kit::DescriptionError& e) {
    std::cerr << "zoa-mkobj: " << input << ": " << e.what() << "\n";
    return 1;
  }
  if (output.empty() || output == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::cerr << "zoa-mkobj: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
