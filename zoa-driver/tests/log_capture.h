// Collects the log lines written while it lives; logging is off again afterwards.
#pragma once

#include <string>

#include "zoa/support/log.h"

namespace zoa::driver::testing {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "trace") {
    log::Config config;
    log::Filter::parse(filter, config.filter);
    config.colour = false;
    log::install(config);
    log::capture_for_tests(&lines, "T");
  }
  ~LogCapture() {
    log::capture_for_tests(nullptr, "");
    log::Config off;
    log::Filter::parse("off", off.filter);
    log::install(off);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool contains(std::string_view text) const { return lines.find(text) != std::string::npos; }

  std::string lines;
};

}  // namespace zoa::driver::testing
