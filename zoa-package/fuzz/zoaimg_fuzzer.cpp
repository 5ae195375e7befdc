// Legacy images from untrusted sources: the import never crashes, and what it accepts is valid.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zoa/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto app = zoa::package::Application::import_zoaimg(std::span(data, size));
  if (app && !app->validate()) std::abort();
  return 0;
}
