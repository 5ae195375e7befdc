#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zoa/support/elf.h"

namespace zoa::elf {
namespace {

struct Entry {
  std::uint64_t offset;
  std::uint32_t symbol;
  std::uint32_t type;
  std::int64_t addend;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<Relocation>& relocations) {
  std::vector<Entry> out;
  for (const auto& r : relocations) {
    EXPECT_EQ(r.format, RelocationFormat::Crel);
    out.push_back({r.offset, r.symbol, r.type, r.addend});
  }
  return out;
}

TEST(CompactRelocations, Decoding) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool elf32;
    std::vector<Entry> expected;
  };
  const std::vector<Row> rows = {
      {"empty section table", {0x04}, true, {}},
      // Header 2 << 3 | shift 2, no addends: two flag bits per first byte, offsets in words.
      {"shifted offsets without addends", {0x12, 0x07, 0x01, 0x04, 0x0d, 0x01}, true, {{4, 1, 4, 0}, {16, 2, 4, 0}}},
      // Offset delta 0x1234 spills into a ULEB128 continuation: first byte 0xA7 holds its low 4
      // bits and three flags, then 0x123; symbol +3, type +5, addend -8.
      {"long offset delta", {0x0c, 0xa7, 0xa3, 0x02, 0x03, 0x05, 0x78}, true, {{0x1234, 3, 5, -8}}},
      // Symbol delta 0x1000001, type delta 0x1ff, addend delta 0x100000005: a 32-bit file keeps
      // 24 symbol bits, 8 type bits and a signed 32-bit addend, as r_info and r_addend would.
      {"32-bit fields",
       {0x0c, 0x07, 0x81, 0x80, 0x80, 0x08, 0xff, 0x03, 0x85, 0x80, 0x80, 0x80, 0x10},
       true,
       {{0, 1, 0xff, 5}}},
      {"64-bit fields",
       {0x0c, 0x07, 0x81, 0x80, 0x80, 0x08, 0xff, 0x03, 0x85, 0x80, 0x80, 0x80, 0x10},
       false,
       {{0, 0x1000001, 0x1ff, 0x100000005}}},
      // Unchanged members carry over: the second entry repeats symbol, type and addend.
      {"carried members", {0x14, 0x0f, 0x02, 0x04, 0x7c, 0x20}, true, {{1, 2, 4, -4}, {5, 2, 4, -4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto decoded = decode_compact_relocations(row.bytes, row.elf32);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(entries(*decoded), row.expected);
  }
}

TEST(CompactRelocations, Malformed) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no header", {}, "malformed compact relocation header"},
      {"header beyond 64 bits", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
       "malformed compact relocation header"},
      {"second entry missing", {0x14, 0x01, 0x01}, "malformed compact relocation entry 1"},
      {"symbol delta cut off", {0x0c, 0x01, 0x80}, "malformed compact relocation entry 0"},
      {"count beyond the bytes", {0x84, 0x01, 0x00}, "compact relocation count 16 exceeds the section's 3 bytes"},
      // The limit, 64 MiB / 12 = 5592405 entries (header 5592405 << 3 = 0x2aaaaa8), is not refused for
      // itself, only for the bytes it lacks; one more entry (0x2aaaab0) is refused before anything else.
      {"count at the limit", {0xa8, 0xd5, 0xaa, 0x15, 0x00},
       "compact relocation count 5592405 exceeds the section's 5 bytes"},
      {"count beyond the limit", {0xb0, 0xd5, 0xaa, 0x15, 0x00},
       "compact relocation count 5592406 exceeds the limit of 5592405"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto decoded = decode_compact_relocations(row.bytes, true);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), row.message);
  }
}

}  // namespace
}  // namespace zoa::elf
