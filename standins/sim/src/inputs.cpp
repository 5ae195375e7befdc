/*
 * Builds byte images used as simulated device inputs. The first is a minimal 32-bit little-endian
 * ELF file with one loadable segment. The second is a configuration image: register writes placed
 * after the driver's magic. The third is repeatable pseudo-random tile contents. The put helpers
 * write little-endian fields at given offsets and grow the buffer as needed.
 */
#include "zoa/sim/inputs.h"

#include "zoa/driver/registers.h"

namespace zoa::sim {

namespace {

// Little-endian; pads out with zeros when the field runs past its end, so writing at out.size()
// appends.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  if (out.size() < at + 4) out.resize(at + 4);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  if (out.size() < at + 2) out.resize(at + 2);
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::vector<std::uint8_t> bootloader_elf(std::uint32_t bytes, std::uint32_t address) {
  constexpr std::size_t kHeader = 52, kProgram = 32;
  std::vector<std::uint8_t> out(kHeader + kProgram, 0);
  // ELF identification: 32-bit class, little-endian data, current version; the rest of e_ident
  // stays zero.
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  put16(out, 16, 2);     // executable
  put16(out, 18, 0xF8);  // the tile processor
  put32(out, 20, 1);
  put32(out, 24, address);
  put32(out, 28, kHeader);  // program headers right after the file header
  put32(out, 32, 0);        // no section headers
  // Header size, program header entry size, a single program header, and a section header entry
  // size of 40 with no section headers.
  put16(out, 40, kHeader);
  put16(out, 42, kProgram);
  put16(out, 44, 1);
  put16(out, 46, 40);
  put32(out, kHeader + 0, 1);  // loadable
  // The segment's file data starts at offset 84, straight after both headers.
  put32(out, kHeader + 4, kHeader + kProgram);
  put32(out, kHeader + 8, address);
  put32(out, kHeader + 12, address);
  put32(out, kHeader + 16, bytes);
  // An empty segment still declares 16 bytes in memory.
  put32(out, kHeader + 20, bytes == 0 ? 16 : bytes);
  put32(out, kHeader + 24, 5);  // read, execute
  put32(out, kHeader + 28, 4);
  // The payload is little-endian words counting up from a fixed base, one word per 4 bytes; a
  // length that is not a multiple of 4 ends mid-word.
  for (std::uint32_t i = 0; i < bytes; ++i) {
    std::uint32_t word = 0xB0070000u + i / 4;
    out.push_back(static_cast<std::uint8_t>(word >> (8 * (i % 4))));
  }
  return out;
}

std::vector<std::uint8_t> configuration_image(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& writes) {
  const auto& magic = driver::configuration::magic;
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  // Layout: magic, a 32-bit write count, then offset/value pairs, so two writes add 4 + 16 bytes
  // after the magic.
  put32(out, out.size(), static_cast<std::uint32_t>(writes.size()));
  for (const auto& [offset, value] : writes) {
    put32(out, out.size(), offset);
    put32(out, out.size(), value);
  }
  return out;
}

std::vector<std::uint8_t> tile_bytes(std::uint32_t physical, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  // Seeded only by the physical address and advanced by xorshift steps, taking the top byte each
  // time, so the same tile always gets the same bytes.
  std::uint32_t x = 0x9E3779B9u ^ (physical * 0x85EBCA6Bu + 1);
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace zoa::sim
