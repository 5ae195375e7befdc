// Inspection must refuse or summarise any byte string without crashing or exhausting memory.
#include <cstddef>
#include <cstdint>

#include "zoa/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto summary = zoa::elf::inspect_object(std::span<const std::uint8_t>(data, size));
  if (summary) (void)zoa::elf::to_json(*summary);
  return 0;
}
