// The main of a test tool that builds a file from a text description:
//   TOOL DESCRIPTION [-o OUTPUT]   DESCRIPTION "-" reads standard input; the output defaults to
//                                  standard output, as it does for OUTPUT "-".
// `build` turns the description into the file's bytes and throws std::exception on a bad one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace zoa::standins {

inline int run_text_tool(const char* tool, int argc, char** argv,
                         const std::function<std::vector<std::uint8_t>(const std::string&)>& build) {
  std::string input, output;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (input.empty()) {
      input = arg;
    } else {
      input.clear();
      break;
    }
  }
  if (input.empty()) {
    std::cerr << "usage: " << tool << " DESCRIPTION [-o OUTPUT]\n";
    return 2;
  }
  std::string text;
  if (input == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::cerr << tool << ": cannot read " << input << "\n";
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = build(text);
  } catch (const std::exception& e) {
    std::cerr << tool << ": " << input << ": " << e.what() << "\n";
    return 1;
  }
  if (output.empty() || output == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::cerr << tool << ": cannot write " << output << "\n";
    return 1;
  }
  return 0;
}

}  // namespace zoa::standins
