// The configuration image reader: any bytes are refused or replayed, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "null_device.h"
#include "zoa/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zoa::driver::fuzzing::NullDevice platform;
  auto device = zoa::driver::Device::open("/dev/zoa0", platform);
  if (!device) std::abort();
  auto replayed = device->replay_configuration({data, size});
  // Every record is one write, so a replay that succeeds wrote exactly (size - 12) / 8 registers.
  if (replayed && platform.writes != (size - 12) / 8) std::abort();
  return 0;
}
