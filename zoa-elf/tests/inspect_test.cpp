/*
 * Tests inspect_object on hand-built ELF headers and on objects that kit::build_from_text
 * assembles from text, and tests to_json's layout. The header rows show that size, class, encoding
 * and magic share one message and are checked before the machine. Machine 0xF8 passes where 0x3e,
 * 0 and 0xf800 do not. A header that passes both checks is still refused, by the object reader,
 * with an Object-kind error rather than a Link one.
 */
#include <gtest/gtest.h>

#include "zoa/elf.h"
#include "zoa/kit/object_text.h"

namespace zoa::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::vector<std::string>;

// Builds size zero bytes, then writes the identification (magic, class, encoding, version 1), cut
// short to fit. The little-endian machine field goes at bytes 18-19 when there is room. The
// default of 52 is the ELF32 header size.
Bytes header(std::uint8_t elf_class, std::uint8_t encoding, std::uint16_t machine, std::size_t size = 52) {
  Bytes b(size, 0);
  const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', elf_class, encoding, 1};
  std::copy(ident, ident + std::min<std::size_t>(sizeof ident, size), b.begin());
  if (size >= 20) {
    b[18] = static_cast<std::uint8_t>(machine);
    b[19] = static_cast<std::uint8_t>(machine >> 8);
  }
  return b;
}

TEST(InspectObject, HeaderChecks) {
  const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
  struct Row {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  Bytes bad_magic = header(1, 1, 0xF8);
  // Turns the fourth magic byte from 'F' to 'G'.
  bad_magic[3] = 'G';
  const std::vector<Row> rows = {
      {"empty", {}, not_elf32},
      {"19 bytes", header(1, 1, 0xF8, 19), not_elf32},
      {"20 bytes, 64-bit class", header(2, 1, 0xF8, 20), not_elf32},
      {"big-endian", header(1, 2, 0xF8), not_elf32},
      {"class 0", header(0, 1, 0xF8), not_elf32},
      {"bad magic", bad_magic, not_elf32},
      {"machine 0x3e", header(1, 1, 0x3E), "link error: ELF machine 0x3e is not Vastor"},
      {"machine 0", header(1, 1, 0), "link error: ELF machine 0x0 is not Vastor"},
      {"machine 0xf800", header(1, 1, 0xF800), "link error: ELF machine 0xf800 is not Vastor"},
      // Twenty bytes pass both checks; the reader then refuses the rest.
      {"20 bytes of Vastor header", header(1, 1, 0xF8, 20), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto summary = inspect_object(row.bytes);
    ASSERT_FALSE(summary.has_value());
    // An empty message marks the row that the reader refuses, rather than the header check.
    if (row.message.empty()) {
      EXPECT_EQ(summary.error().kind, ElfErrorKind::Object);
    } else {
      EXPECT_EQ(summary.error().kind, ElfErrorKind::Link);
      EXPECT_EQ(summary.error().message(), row.message);
    }
  }
}

TEST(InspectObject, SummaryOfASmallKernel) {
  auto summary = inspect_object(kit::build_from_text(R"(
    section .text progbits flags=ax size=16
    section .data progbits flags=wa size=4
    section .rela.text rela target=.text
    reloc offset=0 type=4 symbol=memcpy
    reloc offset=4 type=6 symbol=main
    reloc offset=8 type=4 symbol=main
    reloc offset=12 type=0
    symbol kernel.c type=file section=abs
    symbol main section=.text type=func bind=global
    symbol _start section=.text bind=global
    symbol memcpy bind=global
    symbol $d section=.data
    symbol loop section=.text
    symbol loop section=.text
    symbol .data type=section section=.data
    symbol fixed section=abs type=object
    symbol shared section=common type=object bind=global
    symbol "" section=.text type=func
    symbol ZZ section=.text type=func
  )"));
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->architecture, "Vastor");
  EXPECT_EQ(summary->sections, (Names{".text", ".data", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
  // Defined names come sorted by byte value, so ZZ precedes _start, and duplicates are kept. The
  // file, section, absolute, common, local $d and unnamed symbols are absent. _start counts
  // although its type is not given, because it is global.
  EXPECT_EQ(summary->defined_symbols, (Names{"ZZ", "_start", "loop", "loop", "main"}));
  EXPECT_EQ(summary->undefined_symbols, (Names{"memcpy"}));
  // The types 4, 6, 4 and 0 come back sorted and without repeats.
  EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{0, 4, 6}));
}

TEST(InspectObject, WithoutSymbolsOrRelocations) {
  auto summary = inspect_object(kit::build_from_text("symtab none\nsection .text progbits flags=ax size=4\n"));
  ASSERT_TRUE(summary.has_value());
  // With symtab none, neither .symtab nor .strtab is written, so there are no symbols to list.
  EXPECT_EQ(summary->sections, (Names{".text", ".shstrtab"}));
  EXPECT_TRUE(summary->defined_symbols.empty());
  EXPECT_TRUE(summary->undefined_symbols.empty());
  EXPECT_TRUE(summary->relocation_types.empty());
}

TEST(InspectObject, JsonKeepsDeclaredOrder) {
  // Order is kept as given. The quote is escaped, non-ASCII text passes through unchanged, and an
  // empty list is written as [].
  ObjectSummary summary{"Vastor", {".text", "", "naïve"}, {"a\"b"}, {}, {3, 17}};
  EXPECT_EQ(to_json(summary),
            "{\n"
            "  \"architecture\": \"Vastor\",\n"
            "  \"sections\": [\n"
            "    \".text\",\n"
            "    \"\",\n"
            "    \"naïve\"\n"
            "  ],\n"
            "  \"defined_symbols\": [\n"
            "    \"a\\\"b\"\n"
            "  ],\n"
            "  \"undefined_symbols\": [],\n"
            "  \"relocation_types\": [\n"
            "    3,\n"
            "    17\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace zoa::elf
