#include "standin_common.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace zoa::kit {
namespace {

constexpr const char* kGpMagic = "LINDEL-GP 1";

// Unset and empty both count as absent. Otherwise atoi decides, so text that is not a number reads
// as 0.
std::optional<int> env_number(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::atoi(value);
}

// Reverses format_gp's escaping: backslash-n gives a line feed, and two backslashes give one. A
// lone trailing backslash or any other escape rejects the whole flag.
std::optional<std::string> unescape_flag(const std::string& text) {
  std::string flag;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      flag += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    if (text[i] == '\\') {
      flag += '\\';
    } else if (text[i] == 'n') {
      flag += '\n';
    } else {
      return std::nullopt;
    }
  }
  return flag;
}

}  // namespace

void fail_if_asked(const std::string& program, const std::string& prefix) {
  // The exit variable is checked first, so with both variables set the process exits and no signal
  // is sent.
  if (auto code = env_number(prefix + "_EXIT")) {
    std::cerr << program << ": failing with exit status " << *code << " as asked\n";
    std::exit(*code);
  }
  if (auto signal = env_number(prefix + "_SIGNAL")) {
    std::cerr << program << ": killing itself with signal " << *signal << " as asked\n";
    // Flushed before the process dies. The handler is then reset to the default, so a signal the
    // parent left ignored still kills.
    std::cerr.flush();
    ::signal(*signal, SIG_DFL);
    ::kill(::getpid(), *signal);
    std::_Exit(125);  // the signal was not fatal
  }
}

void log_arguments(const char* variable, int argc, char** argv) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
}

void log_signals(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return;
  // With no new set, sigprocmask only reads the current mask. Likewise, sigaction below only reads
  // each disposition.
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::string blocked_list, ignored_list;
  auto add = [](std::string& list, int signal) {
    if (!list.empty()) list += ',';
    list += std::to_string(signal);
  };
  // Each list is in rising signal order, for example blocked=2,15 and ignored=13.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&blocked, signal) == 1) add(blocked_list, signal);
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) add(ignored_list, signal);
  }
  std::ofstream out(path, std::ios::app);
  out << "blocked=" << blocked_list << "\nignored=" << ignored_list << "\n";
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A directory opens like a file and then fails on the first read: that is no source, not an
  // empty one.
  std::string text;
  // The final short chunk fails the read yet has a positive gcount, so it is still appended. bad()
  // then tells a read error apart from plain end of file.
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

std::string format_gp(const GpFile& gp) {
  std::string out = std::string(kGpMagic) + "\ntarget " + gp.target + "\n";
  // One line per flag: a flag may hold any byte, so line feeds and backslashes are escaped.
  for (const auto& flag : gp.flags) {
    out += "flag ";
    for (char c : flag) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  out += "source\n" + gp.source;
  return out;
}

std::optional<GpFile> parse_gp(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kGpMagic) return std::nullopt;
  GpFile gp;
  while (std::getline(in, line)) {
    if (line.rfind("target ", 0) == 0) {
      gp.target = line.substr(7);
    } else if (line.rfind("flag ", 0) == 0) {
      auto flag = unescape_flag(line.substr(5));
      if (!flag) return std::nullopt;
      gp.flags.push_back(std::move(*flag));
    } else if (line == "source") {
      std::ostringstream rest;
      rest << in.rdbuf();
      gp.source = rest.str();
      return gp;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zoa::kit
