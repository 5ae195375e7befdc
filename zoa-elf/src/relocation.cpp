// The tile processor's relocation types, and the image arithmetic the linker shares with them.
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "zoa/elf.h"
#include "zoa/support/checked.h"

namespace zoa::elf {
namespace {

// The single error for any range outside the image, shared by write and read_u32.
std::unexpected<ElfError> outside() { return std::unexpected(ElfError::link("relocation outside section")); }

// Compares offset with size first so that size - offset cannot wrap. Example: size 8, offset 6,
// length 4 fails because 4 <= 2 is false.
bool inside(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

// Stores the low length bytes of value, least significant first. length must be at most 8, the
// size of the buffer, and write does the bounds check.
ElfResult<> write_le(std::span<std::uint8_t> image, std::size_t offset, std::uint64_t value, std::size_t length) {
  std::uint8_t bytes[8];
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return write(image, offset, std::span<const std::uint8_t>(bytes, length));
}

// Replaces the bits of `mask` in the word at `offset` and keeps the others.
ElfResult<> write_bits(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t mask, std::uint32_t bits) {
  // Reading first makes an out-of-range field fail before anything is written. Example: mask
  // 0xFFFFF on word 0xABC12345 with bits 0x67 gives 0xABC00067.
  auto word = read_u32(image, offset);
  if (!word) return std::unexpected(word.error());
  return write_le(image, offset, (*word & ~mask) | (bits & mask), 4);
}

}  // namespace

// The whole range is checked before copying, so a failure leaves the image unchanged.
ElfResult<> write(std::span<std::uint8_t> image, std::size_t offset, std::span<const std::uint8_t> bytes) {
  if (!inside(image.size(), offset, bytes.size())) return outside();
  if (!bytes.empty()) std::memcpy(image.data() + offset, bytes.data(), bytes.size());
  return {};
}

// The word is read little-endian whatever the host's byte order is.
ElfResult<std::uint32_t> read_u32(std::span<const std::uint8_t> image, std::size_t offset) {
  if (!inside(image.size(), offset, 4)) return outside();
  const std::uint8_t* p = image.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Each type checks that value fits its field and then writes it at offset. Type 0 succeeds at any
// offset, and types 10 to 13 and 18 upward are refused as unknown.
ElfResult<> apply_relocation(std::span<std::uint8_t> image, std::size_t offset, std::uint32_t type,
                             std::uint64_t value, std::uint32_t image_base) {
  // Shows the quantity that failed its check, which for scaled fields is the quotient and not the
  // original value.
  auto unrepresentable = [type](std::uint64_t shown) {
    return std::unexpected(ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type, shown)));
  };
  // A field scaled by 2^shift into 16 bits: the value must be a multiple of the scale.
  auto scaled16 = [&](unsigned shift) -> ElfResult<> {
    // Example with shift 3 (scale 8): 0x80 writes 0x10, 0x84 is rejected, and 0x80000 is rejected
    // showing 0x10000.
    const std::uint64_t scale = std::uint64_t{1} << shift;
    if (value % scale != 0) return unrepresentable(value);
    if (value / scale > 0xFFFF) return unrepresentable(value / scale);
    return write_le(image, offset, value / scale, 2);
  };
  switch (type) {
    case 0:
      return {};
    case 1:
      // The one type whose out-of-image field is reported as unrepresentable.
      if (value > 0xFF || offset >= image.size()) return unrepresentable(value);
      image[offset] = static_cast<std::uint8_t>(value);
      return {};
    case 2:
      if (value > 0xFFFF) return unrepresentable(value);
      return write_le(image, offset, value, 2);
    case 3:
      // Only the low 20 bits of the word change; the upper 12 are kept.
      if (value >= 0x100000) return unrepresentable(value);
      return write_bits(image, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
    case 4:
      if (value > 0xFFFFFFFF) return unrepresentable(value);
      return write_le(image, offset, value, 4);
    case 5:
      return write_le(image, offset, value, 8);
    case 6: {
      // Word offset from the image base; the difference, not the value, must be word-aligned.
      if (value < image_base) return unrepresentable(value);
      // Example with base 0x4c000: value 0x4c010 writes 4, while value 0x4c002 gives d = 2 and is
      // rejected.
      const std::uint64_t d = value - image_base;
      if (d % 4 != 0) return unrepresentable(d);
      if (d / 4 > 0xFFFF) return unrepresentable(d / 4);
      return write_le(image, offset, d / 4, 2);
    }
    case 7:
      // The byte value becomes a word count in the low 18 bits. Example: 0x4c008 becomes 0x13002,
      // which is below 0x40000.
      if (value % 4 != 0) return unrepresentable(value);
      if (value / 4 >= 0x40000) return unrepresentable(value / 4);
      return write_bits(image, offset, 0x3FFFF, static_cast<std::uint32_t>(value / 4));
    case 8:
      if (value % 4 != 0) return unrepresentable(value);
      if (value / 4 >= 0x80000) return unrepresentable(value / 4);
      return write_bits(image, offset, 0x7FFFF, static_cast<std::uint32_t>(value / 4));
    case 9: {
      // A 16-bit word offset from the base split over bits 0-11 and 16-19 of the instruction.
      if (value % 4 != 0) return unrepresentable(value);
      if (value < image_base) return unrepresentable(value);
      const std::uint64_t w = (value - image_base) / 4;
      if (w > 0xFFFF) return unrepresentable(w);
      // Example: w = 0x1234 gives bits 0x234 | 0x1 << 16 = 0x00010234.
      const auto bits = static_cast<std::uint32_t>((w & 0xFFF) | ((w >> 12) & 0xF) << 16);
      return write_bits(image, offset, 0x000F0FFF, bits);
    }
    case 14:
      // Types 14, 15 and 16 scale by 8, 16 and 32.
      return scaled16(3);
    case 15:
      return scaled16(4);
    case 16:
      return scaled16(5);
    case 17:
      if (value >= 0x200000) return unrepresentable(value);
      return write_bits(image, offset, 0x1FFFFF, static_cast<std::uint32_t>(value));
    default:  // 10 to 13, and 18 onwards
      return std::unexpected(ElfError::link(fmt::format("unknown Vastor relocation {}", type)));
  }
}

// Rounds value up to a multiple of a power of two; an alignment of zero fails has_single_bit.
// Example: 0x21 with alignment 16 gives 0x30, and 0x30 stays 0x30.
ElfResult<std::size_t> align(std::size_t value, std::size_t alignment) {
  if (!std::has_single_bit(alignment)) return std::unexpected(ElfError::link("non-power-of-two section alignment"));
  auto bumped = checked_add<std::size_t>(value, alignment - 1);
  if (!bumped) return std::unexpected(ElfError::link("alignment overflow"));
  return *bumped & ~(alignment - 1);
}

// Aligns the absolute address base + offset, then returns it relative to base. Example: base
// 0x4c010, offset 0 and alignment 0x40 give 0x4c040, so the offset is 0x30. With alignment 16 the
// offset stays 0.
ElfResult<std::size_t> align_image_offset(std::uint32_t base, std::size_t offset, std::size_t alignment) {
  auto wide_base = checked_cast<std::size_t>(base);
  if (!wide_base) return std::unexpected(ElfError::link("image base overflow"));
  auto address = checked_add<std::size_t>(*wide_base, offset);
  if (!address) return std::unexpected(ElfError::link("image address overflow"));
  auto aligned = align(*address, alignment);
  if (!aligned) return std::unexpected(aligned.error());
  auto result = checked_sub<std::size_t>(*aligned, *wide_base);
  if (!result) return std::unexpected(ElfError::link("aligned image address precedes base"));
  return *result;
}

}  // namespace zoa::elf
