// Stand-in object tool of the kit. Accepts exactly
//   lindel-objdump extract TARGET GP      writes the tile object to standard output
//   lindel-objdump metadata TARGET GP     writes the kernel's metadata (JSON) to standard output
// Environment: LINDEL_OBJDUMP_ARGS_FILE (append the arguments, one per line),
// LINDEL_OBJDUMP_SIGNALS_FILE (append the blocked and ignored signals it started with), and
// LINDEL_OBJDUMP_EXTRACT_EXIT / _SIGNAL, LINDEL_OBJDUMP_METADATA_EXIT / _SIGNAL to fail one step.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "standin_common.h"
#include "zoa/kit/object_text.h"

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  zoa::kit::log_arguments("LINDEL_OBJDUMP_ARGS_FILE", argc, argv);
  zoa::kit::log_signals("LINDEL_OBJDUMP_SIGNALS_FILE");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 3 || (args[0] != "extract" && args[0] != "metadata")) {
    std::cerr << "usage: lindel-objdump extract|metadata TARGET GP\n";
    return 2;
  }
  const bool extract = args[0] == "extract";
  zoa::kit::fail_if_asked("lindel-objdump", extract ? "LINDEL_OBJDUMP_EXTRACT" : "LINDEL_OBJDUMP_METADATA");
  auto text = zoa::kit::read_text(args[2]);
  if (!text) {
    std::cerr << "lindel-objdump: error: cannot read " << args[2] << "\n";
    return 1;
  }
  auto gp = zoa::kit::parse_gp(*text);
  if (!gp) {
    std::cerr << "lindel-objdump: error: " << args[2] << " is not a kernel build file\n";
    return 1;
  }
  if (gp->target != args[1]) {
    std::cerr << "lindel-objdump: error: " << args[2] << " was built for " << gp->target << ", not " << args[1] << "\n";
    return 1;
  }
  zoa::kit::ObjectPlan plan;
  try {
    plan = zoa::kit::parse_description(gp->source);
  } catch (const zoa::kit::DescriptionError& e) {
    std::cerr << "lindel-objdump: error: " << e.what() << "\n";
    return 1;
  }
  if (extract) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = zoa::kit::build_object(plan);
    } catch (const zoa::kit::DescriptionError& e) {
      std::cerr << "lindel-objdump: error: " << e.what() << "\n";
      return 1;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string out = "{\n  \"target\": " + json_string(gp->target) + ",\n  \"flags\": [";
  for (std::size_t i = 0; i < gp->flags.size(); ++i) out += (i ? ", " : "") + json_string(gp->flags[i]);
  out += "],\n  \"sections\": [";
  for (std::size_t i = 0; i < plan.sections.size(); ++i) out += (i ? ", " : "") + json_string(plan.sections[i].name);
  out += "]\n}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
