// The bootloader reader: any bytes give an error or a bootloader of 1 to 4 whole blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "null_device.h"
#include "zoa/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zoa::driver::fuzzing::NullDevice platform;
  auto device = zoa::driver::Device::open("/dev/zoa0", platform);
  if (!device) std::abort();
  auto loader = zoa::driver::Loader::create(*device, {data, size});
  if (loader) {
    auto length = loader->bootloader().size();
    if (length == 0 || length > 4096 || length % 1024 != 0) std::abort();
  }
  return 0;
}
