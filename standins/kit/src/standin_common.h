// What the stand-in kit programs share: failing on request, logging their arguments, and the ".gp"
// file that the stand-in compiler writes and the stand-in object tool reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zoa::kit {

// When the variable <prefix>_EXIT holds a number, exits with it; when <prefix>_SIGNAL does, the
// process kills itself with that signal. Both are announced on standard error.
void fail_if_asked(const std::string& program, const std::string& prefix);

// Appends each argument on its own line to the file named by the variable, when it is set.
void log_arguments(const char* variable, int argc, char** argv);

// Appends the signals that this process started with blocked ("blocked=") and ignored ("ignored="),
// as comma-separated numbers, to the file named by the variable, when it is set.
void log_signals(const char* variable);

std::optional<std::string> read_text(const std::string& path);

// The stand-in ".gp" file: a header, the target, the compiler flags, then the kernel source, which
// for the stand-in kit is an object description.
struct GpFile {
  std::string target;
  std::vector<std::string> flags;
  std::string source;
};

std::string format_gp(const GpFile& gp);
std::optional<GpFile> parse_gp(const std::string& text);

}  // namespace zoa::kit
