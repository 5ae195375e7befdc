// Links the input as one object, entered at its first global definition, so that mutations reach
// placement, the image and the relocations rather than stopping at a missing entry symbol.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zoa/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> objects{std::vector<std::uint8_t>(data, data + size)};
  zoa::elf::LinkOptions options;
  options.image_base = 0x4c010;
  options.entry_symbol = "main";
  options.externals = {{"external", 0x50000}};
  if (auto reader = zoa::elf::Reader::open(objects[0])) {
    for (const auto& symbol : reader->symbols()) {
      if (zoa::elf::is_definition(symbol) && zoa::elf::is_global(symbol) && symbol.name) {
        options.entry_symbol = *symbol.name;
        break;
      }
    }
  }
  (void)zoa::elf::link(objects, options);
  return 0;
}
