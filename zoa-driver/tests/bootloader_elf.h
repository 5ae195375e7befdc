// Builds small bootloader files for tests: a 32-bit little-endian ELF executable with program
// headers only, each segment's file data laid out after the headers.
#pragma once

#include <cstdint>
#include <vector>

namespace zoa::driver::testing {

// One program header to write; `data` supplies both the file bytes and the file size, while
// `memory_size` is written separately so a test can make the two differ.
struct ProgramSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint32_t address = 0x4C000;
  std::uint32_t memory_size = 0;
  std::vector<std::uint8_t> data;
};

// Write little-endian with no bounds check, so `out` must already reach `at` plus the width.
inline void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The layout is the 52-byte ELF32 header, then a 32-byte program header per segment, then each
// segment's data in list order; with segments of 8 and 4 bytes, the data sits at 116 and 124 and
// the file is 128 bytes.
inline std::vector<std::uint8_t> bootloader_elf(const std::vector<ProgramSegment>& segments) {
  constexpr std::size_t header = 52;
  constexpr std::size_t entry = 32;
  std::size_t data_at = header + entry * segments.size();
  std::size_t total = data_at;
  for (const auto& s : segments) total += s.data.size();
  std::vector<std::uint8_t> out(total, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  for (std::size_t i = 0; i < sizeof ident; ++i) out[i] = ident[i];
  put16(out, 16, 2);     // ET_EXEC
  put16(out, 18, 0xF8);  // the tile processor
  put32(out, 20, 1);     // EV_CURRENT
  put32(out, 24, 0x4C000);
  // With no segments, the program header offset stays 0, as ELF expects when there is no table.
  put32(out, 28, segments.empty() ? 0 : static_cast<std::uint32_t>(header));
  put16(out, 40, header);
  put16(out, 42, entry);
  put16(out, 44, static_cast<std::uint16_t>(segments.size()));
  put16(out, 46, 40);
  std::size_t at = data_at;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    std::size_t ph = header + entry * i;
    put32(out, ph, s.type);
    // The offset follows the running data cursor; virtual and physical address both take
    // `address`.
    put32(out, ph + 4, static_cast<std::uint32_t>(at));
    put32(out, ph + 8, s.address);
    put32(out, ph + 12, s.address);
    put32(out, ph + 16, static_cast<std::uint32_t>(s.data.size()));
    put32(out, ph + 20, s.memory_size);
    // Flags read, write and execute; alignment 4.
    put32(out, ph + 24, 7);
    put32(out, ph + 28, 4);
    for (std::size_t k = 0; k < s.data.size(); ++k) out[at + k] = s.data[k];
    at += s.data.size();
  }
  return out;
}

// A bootloader of `bytes` bytes whose words count up, so a test can tell them apart.
inline std::vector<std::uint8_t> counting_bytes(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  // Values wrap modulo 256; since 7 is odd, each run of 256 bytes holds every byte value once.
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return data;
}

// One load segment whose memory size equals its file size.
inline std::vector<std::uint8_t> simple_bootloader(std::size_t bytes = 1024) {
  return bootloader_elf({{1, 0x4C000, static_cast<std::uint32_t>(bytes), counting_bytes(bytes)}});
}

}  // namespace zoa::driver::testing
