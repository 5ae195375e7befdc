// Readers of the legacy ZOAIMG1 format, shared with the tests.
#pragma once

#include <cstdint>
#include <span>

#include "zoa/package.h"

namespace zoa::package {

// CRC-32/ISO-HDLC (reflected polynomial 0xEDB88320).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// Little-endian values at `offset`; "truncated legacy ZOAIMG" when they do not lie in the file.
Result<std::uint32_t> legacy_u32(std::span<const std::uint8_t> file, std::uint64_t offset);
Result<std::uint64_t> legacy_u64(std::span<const std::uint8_t> file, std::uint64_t offset);

}  // namespace zoa::package
