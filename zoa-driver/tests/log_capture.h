// Collects the log lines written while it lives; logging is off again afterwards.
#pragma once

#include <string>

#include "zoa/support/log.h"

namespace zoa::driver::testing {

class LogCapture : public log::CaptureForTests {
 public:
  explicit LogCapture(const char* filter = "trace") : CaptureForTests(text_config(filter), "T") {}

  bool contains(std::string_view text) const { return lines().find(text) != std::string::npos; }

 private:
  static log::Config text_config(const char* filter) {
    log::Config config;
    log::Filter::parse(filter, config.filter);
    config.colour = false;
    return config;
  }
};

}  // namespace zoa::driver::testing
