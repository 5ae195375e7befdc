#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zoa/elf.h"

namespace zoa::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBase = 0x4c000;

// Every type at the largest value its field holds and at the first that it does not. The image is
// eight 0xAA bytes, so kept bits show as A's around the written field.
struct Case {
  const char* why;
  std::uint32_t type;
  std::uint64_t value;
  Bytes expected;     // the image afterwards; empty when the relocation must fail
  std::string error;  // the failure's message
};

std::string unrepresentable(std::uint32_t type, std::uint64_t shown) {
  return fmt::format("link error: unrepresentable relocation type {} value 0x{:x}", type, shown);
}

TEST(ApplyRelocation, EveryTypeAtItsLimits) {
  const Bytes aa(8, 0xAA);
  const std::vector<Case> cases = {
      {"type 0 writes nothing", 0, 0xFFFFFFFFFFFFFFFF, aa, ""},
      {"byte: 0xFF fits", 1, 0xFF, {0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"byte: 0x100 does not", 1, 0x100, {}, unrepresentable(1, 0x100)},
      {"half: 0xFFFF fits", 2, 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"half: 0x10000 does not", 2, 0x10000, {}, unrepresentable(2, 0x10000)},
      // Bits 0-19 of 0xAAAAAAAA replaced: 0xAAA00000 | 0xFFFFF.
      {"20 bits: 0xFFFFF fits", 3, 0xFFFFF, {0xFF, 0xFF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"20 bits: 0x100000 does not", 3, 0x100000, {}, unrepresentable(3, 0x100000)},
      {"word: 0xFFFFFFFF fits", 4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"word: 0x100000000 does not", 4, 0x100000000, {}, unrepresentable(4, 0x100000000)},
      {"double word: anything fits", 5, 0x0123456789ABCDEF, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, ""},
      // (0x4c000 + 4 * 0xFFFF - 0x4c000) / 4 = 0xFFFF.
      {"base-relative words: 0xFFFF fits", 6, kBase + 4 * 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"base-relative words: 0x10000 does not", 6, kBase + 4 * 0x10000, {}, unrepresentable(6, 0x10000)},
      {"base-relative words: below the base", 6, kBase - 4, {}, unrepresentable(6, kBase - 4)},
      {"base-relative words: the difference must be aligned", 6, kBase + 2, {}, unrepresentable(6, 2)},
      {"base-relative words: the base itself", 6, kBase, {0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      // value / 4 = 0x3FFFF into bits 0-17: 0xAAA80000 | 0x3FFFF = 0xAAABFFFF.
      {"18-bit words: 0x3FFFF fits", 7, 4 * 0x3FFFF, {0xFF, 0xFF, 0xAB, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"18-bit words: 0x40000 does not", 7, 4 * 0x40000, {}, unrepresentable(7, 0x40000)},
      {"18-bit words: unaligned", 7, 6, {}, unrepresentable(7, 6)},
      // 0x4c010 / 4 = 0x13004 into bits 0-17: 0xAAA80000 | 0x13004 = 0xAAA93004.
      {"18-bit words: 0x4c010", 7, 0x4c010, {0x04, 0x30, 0xA9, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      // value / 4 = 0x7FFFF into bits 0-18; bit 19 (set in 0xAAAAAAAA) and up kept:
      // 0xAAA80000 | 0x7FFFF = 0xAAAFFFFF.
      {"19-bit words: 0x7FFFF fits", 8, 4 * 0x7FFFF, {0xFF, 0xFF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"19-bit words: 0x80000 does not", 8, 4 * 0x80000, {}, unrepresentable(8, 0x80000)},
      {"19-bit words: unaligned", 8, 2, {}, unrepresentable(8, 2)},
      // w = 0xFFFF: bits 0-11 = 0xFFF, bits 16-19 = 0xF; bits 12-15 (0xA) and 20-31 kept:
      // 0xAAAAAAAA & ~0x000F0FFF | 0x000F0FFF = 0xAAAFAFFF.
      {"split words: 0xFFFF fits", 9, kBase + 4 * 0xFFFF, {0xFF, 0xAF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"split words: 0x10000 does not", 9, kBase + 4 * 0x10000, {}, unrepresentable(9, 0x10000)},
      {"split words: value unaligned", 9, kBase + 2, {}, unrepresentable(9, kBase + 2)},
      {"split words: below the base", 9, kBase - 4, {}, unrepresentable(9, kBase - 4)},
      // w = 4: 0xAAAAAAAA & ~0x000F0FFF | 4 = 0xAAA0A004.
      {"split words: base + 0x10", 9, kBase + 0x10, {0x04, 0xA0, 0xA0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"type 10 is unknown", 10, 0, {}, "link error: unknown Vastor relocation 10"},
      {"type 11 is unknown", 11, 0, {}, "link error: unknown Vastor relocation 11"},
      {"type 12 is unknown", 12, 0, {}, "link error: unknown Vastor relocation 12"},
      {"type 13 is unknown", 13, 0, {}, "link error: unknown Vastor relocation 13"},
      {"8-byte units: 0xFFFF fits", 14, 8 * 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"8-byte units: 0x10000 does not", 14, 8 * 0x10000, {}, unrepresentable(14, 0x10000)},
      {"8-byte units: unaligned", 14, 12, {}, unrepresentable(14, 12)},
      {"16-byte units: 0xFFFF fits", 15, 16 * 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"16-byte units: 0x10000 does not", 15, 16 * 0x10000, {}, unrepresentable(15, 0x10000)},
      {"16-byte units: unaligned", 15, 24, {}, unrepresentable(15, 24)},
      {"32-byte units: 0xFFFF fits", 16, 32 * 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"32-byte units: 0x10000 does not", 16, 32 * 0x10000, {}, unrepresentable(16, 0x10000)},
      {"32-byte units: unaligned", 16, 48, {}, unrepresentable(16, 48)},
      // Bits 0-20: 0xAAAAAAAA & ~0x1FFFFF | 0x1FFFFF = 0xAABFFFFF.
      {"21 bits: 0x1FFFFF fits", 17, 0x1FFFFF, {0xFF, 0xFF, 0xBF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {"21 bits: 0x200000 does not", 17, 0x200000, {}, unrepresentable(17, 0x200000)},
      {"type 18 is unknown", 18, 0, {}, "link error: unknown Vastor relocation 18"},
      {"type 255 is unknown", 255, 0, {}, "link error: unknown Vastor relocation 255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes image = aa;
    auto result = apply_relocation(image, 0, c.type, c.value, kBase);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(image, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(image, aa) << "a failed relocation changes nothing";
    }
  }
}

TEST(ApplyRelocation, BaseRelativeTypesFromAnUnalignedBase) {
  // Type 6 checks the alignment of the difference from the base, type 9 that of the value itself
  // (its word count is rounded down). Only a base that is not word-aligned tells the two apart.
  constexpr std::uint32_t base = 0x4c002;
  const Bytes aa(4, 0xAA);
  const std::vector<Case> cases = {
      // d = 0x4c006 - 0x4c002 = 4: one word, although the value itself is not word-aligned.
      {"type 6: difference aligned, value not", 6, 0x4c006, {0x01, 0x00, 0xAA, 0xAA}, ""},
      // d = 0x4c004 - 0x4c002 = 2: the difference is shown.
      {"type 6: value aligned, difference not", 6, 0x4c004, {}, unrepresentable(6, 2)},
      // d = 4 * 0xFFFF gives the largest word count; d = 4 * 0x10000 is one beyond.
      {"type 6: largest", 6, base + 4 * 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA}, ""},
      {"type 6: one beyond", 6, base + 4 * 0x10000, {}, unrepresentable(6, 0x10000)},
      // w = (0x4c008 - 0x4c002) / 4 = 1, rounded down: 0xAAAAAAAA & ~0x000F0FFF | 1 = 0xAAA0A001.
      {"type 9: value aligned, difference not", 9, 0x4c008, {0x01, 0xA0, 0xA0, 0xAA}, ""},
      {"type 9: difference aligned, value not", 9, 0x4c006, {}, unrepresentable(9, 0x4c006)},
      // w = (0x4c002 + 0x3FFFE - 0x4c002) / 4 = 0xFFFF (0x4c002 + 0x3FFFE = 0x8c000 is aligned);
      // 0x8c004 gives (0x40002) / 4 = 0x10000, one beyond.
      {"type 9: largest", 9, 0x8c000, {0xFF, 0xAF, 0xAF, 0xAA}, ""},
      {"type 9: one beyond", 9, 0x8c004, {}, unrepresentable(9, 0x10000)},
      {"type 9: below the base", 9, 0x4c000, {}, unrepresentable(9, 0x4c000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes image = aa;
    auto result = apply_relocation(image, 0, c.type, c.value, base);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(image, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(image, aa);
    }
  }
}

TEST(ApplyRelocation, FieldsMustLieInsideTheImage) {
  struct Row {
    std::uint32_t type;
    std::size_t offset;  // in an 8-byte image
    std::string error;
  };
  const std::vector<Row> rows = {
      {1, 7, ""},
      {1, 8, unrepresentable(1, 0)},  // the byte type reports its range check instead
      {2, 6, ""},
      {2, 7, "link error: relocation outside section"},
      {3, 4, ""},
      {3, 5, "link error: relocation outside section"},
      {4, 5, "link error: relocation outside section"},
      {5, 0, ""},
      {5, 1, "link error: relocation outside section"},
      {6, 7, "link error: relocation outside section"},
      {7, 5, "link error: relocation outside section"},
      {9, 6, "link error: relocation outside section"},
      {17, 5, "link error: relocation outside section"},
      {4, SIZE_MAX - 1, "link error: relocation outside section"},
      {0, SIZE_MAX, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "type " << row.type << " offset " << row.offset);
    Bytes image(8, 0);
    const std::uint64_t value = row.type == 6 || row.type == 9 ? kBase : 0;
    auto result = apply_relocation(image, row.offset, row.type, value, kBase);
    if (row.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), row.error);
    }
  }
}

TEST(ApplyRelocation, ExamplesFromTheTileProcessor) {
  // Type 4 with 0x4c010 at offset 8 writes 10 C0 04 00 there.
  Bytes image(12, 0);
  ASSERT_TRUE(apply_relocation(image, 8, 4, 0x4c010, kBase).has_value());
  EXPECT_EQ(image, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0xC0, 0x04, 0x00}));
}

TEST(ImageArithmetic, AlignAndAlignImageOffset) {
  struct AlignRow {
    std::size_t value, alignment;
    std::optional<std::size_t> result;
    std::string error;
  };
  const std::vector<AlignRow> aligns = {
      {0, 1, 0, ""},
      {5, 4, 8, ""},
      {8, 8, 8, ""},
      {1, 0x80000000, 0x80000000, ""},
      {5, 0, std::nullopt, "link error: non-power-of-two section alignment"},
      {5, 3, std::nullopt, "link error: non-power-of-two section alignment"},
      {5, 12, std::nullopt, "link error: non-power-of-two section alignment"},
      {SIZE_MAX - 2, 4, std::nullopt, "link error: alignment overflow"},
      {SIZE_MAX, 1, SIZE_MAX, ""},
  };
  for (const AlignRow& row : aligns) {
    SCOPED_TRACE(testing::Message() << row.value << " to " << row.alignment);
    auto r = align(row.value, row.alignment);
    if (row.result) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *row.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
    }
  }

  struct OffsetRow {
    std::uint32_t base;
    std::size_t offset, alignment;
    std::optional<std::size_t> result;
    std::string error;
  };
  const std::vector<OffsetRow> offsets = {
      // The absolute address is aligned, not the offset.
      {0x4c010, 0, 0x40, 0x30, ""},
      {0x4c010, 0, 0x10, 0, ""},
      {0x4c000, 0x20, 16, 0x20, ""},
      {0x4c004, 0x1, 8, 4, ""},
      {0xFFFFFFFF, 0, 2, 1, ""},
      {0x4c010, SIZE_MAX, 1, std::nullopt, "link error: image address overflow"},
      {0x4c010, 0, 6, std::nullopt, "link error: non-power-of-two section alignment"},
  };
  for (const OffsetRow& row : offsets) {
    SCOPED_TRACE(testing::Message() << std::hex << row.base << " + " << row.offset << " to " << row.alignment);
    auto r = align_image_offset(row.base, row.offset, row.alignment);
    if (row.result) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *row.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

TEST(ImageArithmetic, WriteAndReadStayInsideTheImage) {
  Bytes image{1, 2, 3, 4, 5};
  EXPECT_EQ(read_u32(image, 1).value(), 0x05040302u);
  EXPECT_FALSE(read_u32(image, 2).has_value());
  EXPECT_FALSE(read_u32(image, SIZE_MAX).has_value());
  const Bytes two{9, 9};
  EXPECT_TRUE(write(image, 3, two).has_value());
  EXPECT_EQ(image, (Bytes{1, 2, 3, 9, 9}));
  auto past = write(image, 4, two);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "link error: relocation outside section");
  EXPECT_TRUE(write(image, 5, {}).has_value());
  EXPECT_FALSE(write(image, 6, {}).has_value());
}

}  // namespace
}  // namespace zoa::elf
