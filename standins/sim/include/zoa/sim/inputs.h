// Inputs for runs on the simulated device: a bootloader ELF file, a configuration image and tile
// image bytes that differ from tile to tile.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zoa::sim {

// A 32-bit little-endian executable of the tile processor with one loadable segment at `address`
// holding `bytes` bytes of file data (word k is 0xb0070000 + k); with 0 bytes the segment has
// memory but no file data.
std::vector<std::uint8_t> bootloader_elf(std::uint32_t bytes, std::uint32_t address = 0x4C000);

// A configuration image with these (offset, value) writes in order.
std::vector<std::uint8_t> configuration_image(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes);

// `length` bytes of a sequence seeded by the physical tile number.
std::vector<std::uint8_t> tile_bytes(std::uint32_t physical, std::size_t length);

}  // namespace zoa::sim
