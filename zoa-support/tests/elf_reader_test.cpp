#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../../standins/kit/include/zoa/kit/object_text.h"
#include "zoa/support/elf.h"

namespace zoa::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes object(std::string_view description) { return kit::build_from_text(description); }

Reader open_ok(std::string_view description) {
  auto reader = Reader::open(object(description));
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().text);
  return reader ? std::move(*reader) : Reader::open(object("")).value();
}

std::vector<std::string> names(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections) out.emplace_back(s.name.value_or("<unreadable>"));
  return out;
}

TEST(ElfReader, SectionsInHeaderOrderWithoutTheNullSection) {
  Reader reader = open_ok(R"(
    section .text progbits flags=ax align=4 size=16
    section "" progbits flags=a size=4
    section .bad\xff progbits flags=a size=4
    section .lost progbits size=4 nameoff=0x7fff
    section .bss nobits flags=wa align=8 size=0x100
  )");
  EXPECT_EQ(names(reader.sections()),
            (std::vector<std::string>{".text", "", "<unreadable>", "<unreadable>", ".bss", ".symtab", ".strtab",
                                      ".shstrtab"}));
  const Section& text = reader.sections()[0];
  EXPECT_EQ(text.index, 1u);
  EXPECT_EQ(text.type, kSectionProgbits);
  EXPECT_EQ(text.flags, kFlagAlloc | kFlagExecInstr);
  EXPECT_EQ(text.alignment, 4u);
  EXPECT_EQ(text.size, 16u);
  EXPECT_EQ(reader.section(5).value()->size, 0x100u);
  EXPECT_EQ(reader.section(5).value()->type, kSectionNobits);
  EXPECT_FALSE(reader.section(0).has_value());
  EXPECT_FALSE(reader.section(9).has_value());
}

TEST(ElfReader, ExtendedSectionNumbering) {
  // e_shnum 0 and e_shstrndx 0xFFFF: the real values live in section 0, in the file's byte order.
  for (const char* header : {"", "class 64", "encoding big", "class 64\nencoding big"}) {
    SCOPED_TRACE(header);
    Reader reader = open_ok(std::string(header) + R"(
      extended-numbering
      section .text progbits flags=ax size=4
      symbol main section=.text type=func bind=global
    )");
    EXPECT_EQ(names(reader.sections()), (std::vector<std::string>{".text", ".symtab", ".strtab", ".shstrtab"}));
    ASSERT_EQ(reader.symbols().size(), 1u);
    EXPECT_EQ(reader.symbols()[0].name, "main");
  }
}

TEST(ElfReader, SymbolsAndTheirSections) {
  Reader reader = open_ok(R"(
    section .text progbits flags=ax size=4
    section .data progbits flags=wa size=4
    symbol local_fn section=.text type=func value=2 size=2
    symbol undefined bind=global
    symbol absolute section=abs value=0x100
    symbol common section=common type=object
    symbol reserved shndx=0xff00
    symbol far section=.data extended bind=weak type=object
    symbol bad\xfe section=.text
    symbol lost section=.text nameoff=0x7fff
  )");
  const auto& symbols = reader.symbols();
  ASSERT_EQ(symbols.size(), 8u);
  struct Row {
    std::optional<std::string> name;
    std::uint16_t shndx;
    std::optional<std::size_t> section;
    std::uint8_t binding;
    std::uint8_t type;
  };
  const std::vector<Row> expected = {
      {"local_fn", 1, 1, kBindLocal, kSymbolFunc},
      {"undefined", kIndexUndefined, std::nullopt, kBindGlobal, kSymbolNoType},
      {"absolute", kIndexAbsolute, std::nullopt, kBindLocal, kSymbolNoType},
      {"common", kIndexCommon, std::nullopt, kBindLocal, kSymbolObject},
      {"reserved", 0xff00, std::nullopt, kBindLocal, kSymbolNoType},
      // Stored as 0xFFFF with the real index in the extended index table.
      {"far", kIndexExtended, 2, kBindWeak, kSymbolObject},
      {std::nullopt, 1, 1, kBindLocal, kSymbolNoType},
      {std::nullopt, 1, 1, kBindLocal, kSymbolNoType},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(symbols[i].index, i + 1);
    EXPECT_EQ(symbols[i].name, expected[i].name);
    EXPECT_EQ(symbols[i].shndx, expected[i].shndx);
    EXPECT_EQ(symbols[i].section, expected[i].section);
    EXPECT_EQ(symbols[i].binding, expected[i].binding);
    EXPECT_EQ(symbols[i].type, expected[i].type);
  }
  EXPECT_EQ(symbols[0].value, 2u);
  EXPECT_EQ(symbols[0].size, 2u);
  EXPECT_TRUE(symbols[1].undefined());
  EXPECT_EQ(reader.symbol(6).value()->name, "far");
  EXPECT_FALSE(reader.symbol(0).has_value());
  EXPECT_FALSE(reader.symbol(9).has_value());
}

TEST(ElfReader, NoSymbolTableMeansNoSymbols) {
  Reader reader = open_ok("symtab none\nsection .text progbits flags=ax size=4\n");
  EXPECT_TRUE(reader.symbols().empty());
  EXPECT_EQ(names(reader.sections()), (std::vector<std::string>{".text", ".shstrtab"}));
}

TEST(ElfReader, RelocationsFromRelRelaAndCompactSectionsInHeaderOrder) {
  // The REL field holds 0x55 bytes: they are never read as an addend.
  Reader reader = open_ok(R"(
    section .text progbits flags=ax size=32 data=55555555
    section .crel.text crel target=.text
    reloc offset=16 type=9 symbol=f addend=-4
    reloc offset=0x1000 type=9 symbol=g addend=0x7fffffff
    section .rel.text rel target=.text
    reloc offset=0 type=4 symbol=g
    section .rela.text rela target=.text
    reloc offset=8 type=7 symbol=f addend=-8
    reloc offset=12 type=0
    section .rela.nothing rela info=0
    reloc offset=0 type=1 symbol=f
    section .rela.other-table rela target=.text link=1
    reloc offset=0 type=2 symbol=f
    symbol f section=.text type=func
    symbol g bind=global
  )");
  struct Row {
    std::uint64_t offset;
    std::uint32_t type;
    std::uint32_t symbol;
    std::int64_t addend;
    RelocationFormat format;
  };
  const std::vector<Row> expected = {
      {16, 9, 1, -4, RelocationFormat::Crel},
      {0x1000, 9, 2, 0x7fffffff, RelocationFormat::Crel},
      {0, 4, 2, 0, RelocationFormat::Rel},
      {8, 7, 1, -8, RelocationFormat::Rela},
      {12, 0, 0, 0, RelocationFormat::Rela},
  };
  auto relocations = reader.relocations(1);
  ASSERT_EQ(relocations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(relocations[i].offset, expected[i].offset);
    EXPECT_EQ(relocations[i].type, expected[i].type);
    EXPECT_EQ(relocations[i].symbol, expected[i].symbol);
    EXPECT_EQ(relocations[i].addend, expected[i].addend);
    EXPECT_EQ(relocations[i].format, expected[i].format);
  }
  EXPECT_TRUE(reader.relocations(2).empty());
  EXPECT_TRUE(reader.relocations(999).empty());
}

TEST(ElfReader, SixtyFourBitAndBigEndianFilesAreRead) {
  for (const char* header : {"class 64", "encoding big", "class 64\nencoding big"}) {
    SCOPED_TRACE(header);
    Reader reader = open_ok(std::string(header) + R"(
      section .text progbits flags=ax size=8 data=0102030405060708
      section .rela.text rela target=.text
      reloc offset=4 type=3 symbol=f addend=-2
      symbol f section=.text type=func value=4
    )");
    EXPECT_EQ(reader.sections()[0].name, ".text");
    EXPECT_EQ(reader.contents(reader.sections()[0]).value(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(reader.symbols().size(), 1u);
    EXPECT_EQ(reader.symbols()[0].value, 4u);
    ASSERT_EQ(reader.relocations(1).size(), 1u);
    EXPECT_EQ(reader.relocations(1)[0].type, 3u);
    EXPECT_EQ(reader.relocations(1)[0].addend, -2);
  }
}

TEST(ElfReader, FilesThatCannotBeParsed) {
  struct Row {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  Bytes truncated = object("section .text progbits flags=ax size=4\n");
  truncated.resize(60);
  const std::vector<Row> rows = {
      {"empty", {}, "not an ELF file"},
      {"not ELF", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0, 0}, "not an ELF file"},
      {"section headers cut off", truncated, "section header table lies outside the file"},
      {"sh_info out of range", object("section .rela.x rela info=99\n"),
       "relocation section 1 applies to section 99, which does not exist"},
      {"sh_info names a relocation section",
       object("section .text progbits size=4\nsection .rel.text rel target=.text\n"
              "section .rel.rel rel target=.rel.text\n"),
       "relocation section 3 applies to relocation section 2"},
      {"relocation section linked elsewhere is still checked",
       object("section .rela.x rela info=99 link=0\n"),
       "relocation section 1 applies to section 99, which does not exist"},
      {"extended index without its table", object("section .text progbits size=4\nsymbol s shndx=0xffff\n"),
       "symbol 1 uses an extended section index but the file has no index table"},
      // Five section headers of 40 bytes start 20 bytes before the end of the file: a stated entry
      // size of 1 must not make the cut table look whole (libelf would then see no sections).
      {"section header entry size understated",
       object("shentsize 1\nsection .text progbits size=4\ntruncate 148\n"),
       "section header entry size 1 is not 40"},
      {"section header entry size overstated", object("shentsize 80\nsection .text progbits size=4\n"),
       "section header entry size 80 is not 40"},
      {"program header entry size understated",
       object("phentsize 1\nsegment load vaddr=0x4c000 data=00\nsegment load vaddr=0x50000 data=00\n"),
       "program header entry size 1 is not 32"},
      {"compact count beyond its bytes",
       object("section .text progbits size=4\nsection .crel crel target=.text data=f801\n"),
       "section 2: compact relocation count 31 exceeds the section's 2 bytes"},
      // Name tables are inflated through the same bounded path as section contents: a few bytes
      // that claim a gigabyte are refused, and so is one that holds more than it claims. Sections:
      // .text 1, .symtab 2, .strtab 3, .shstrtab 4.
      {"compressed section name table beyond the limit",
       object("section .text progbits size=4\nshstrtab compress=zlib claim=0x40000000\n"),
       "section 4: declared decompressed size 1073741824 exceeds the limit of 67108864 bytes"},
      {"compressed symbol name table beyond the limit",
       object("section .text progbits size=4\nsymbol main section=.text\nstrtab compress=zstd claim=0x40000000\n"),
       "section 3: declared decompressed size 1073741824 exceeds the limit of 67108864 bytes"},
      {"compressed name table holding more than it claims",
       object("section .text progbits size=4\nsymbol main section=.text\nstrtab compress=zlib claim=3\n"),
       "section 3: compressed section inflates to more than its declared 3 bytes"},
      // Two sections of 2796203 one-byte entries each: either is within the limit of 5592405 entries,
      // together they pass it by one.
      {"relocation sections beyond the limit together",
       object("section .text progbits size=4\n"
              "section .crel.a crel target=.text data=d8aad50a size=2796207\n"
              "section .crel.b crel target=.text data=d8aad50a size=2796207\n"),
       "relocation sections hold more than 5592405 entries together"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto reader = Reader::open(row.bytes);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().message(), row.message);
  }
}

// A name runs from its offset to the next zero byte. A table need not end in one: a name with no zero
// after it cannot be read, however the table's other names lie. Names are read from a string table
// and nothing else, wherever it lies.
TEST(ElfReader, NamesInTablesThatDoNotEndInAZero) {
  struct Row {
    const char* table;  // the symbol name table's bytes
    std::uint32_t offset;
    std::optional<std::string> name;
    const char* layout = "";  // further description lines
  };
  const char* main_xyz = "006d61696e0078797a";  // "\0main\0xyz"
  const std::vector<Row> rows = {
      {main_xyz, 0, ""},
      {main_xyz, 1, "main"},
      {main_xyz, 3, "in"},
      {main_xyz, 5, ""},
      {main_xyz, 6, std::nullopt},
      {main_xyz, 8, std::nullopt},
      {main_xyz, 9, std::nullopt},  // the table's size
      {main_xyz, 0x7fff, std::nullopt},
      {"6d61696e", 0, std::nullopt},  // no zero at all
      {"", 0, std::nullopt},
      // The table's last byte is the file's last byte.
      {"006d61696e00", 1, "main", "strtab place=end"},
      {main_xyz, 1, "main", "strtab place=end"},
      {main_xyz, 6, std::nullopt, "strtab place=end"},
      // The symbol table names .text, whose bytes are "\0main\0", as its string table.
      {main_xyz, 1, std::nullopt, "symtab link=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.table) + " at " + std::to_string(row.offset) + " " + row.layout);
    Reader reader = open_ok(std::string("section .text progbits data=006d61696e00\nstrtab data=") + row.table +
                            "\nsymbol s section=.text nameoff=" + std::to_string(row.offset) + "\n" +
                            row.layout + "\n");
    ASSERT_EQ(reader.symbols().size(), 1u);
    EXPECT_EQ(reader.symbols()[0].name, row.name);
  }

  // Section names are read from their table in the same way ("\0.text\0.da"), also when it ends the
  // file; the table's own entry is written at offset 1, where ".text" now stands.
  for (const char* layout : {"", " place=end"}) {
    SCOPED_TRACE(layout);
    Reader sections = open_ok(std::string("symtab none\nsection .text progbits size=4 nameoff=1\n"
                                          "section .data progbits size=4 nameoff=7\n"
                                          "shstrtab data=002e74657874002e6461") +
                              layout + "\n");
    EXPECT_EQ(names(sections.sections()), (std::vector<std::string>{".text", "<unreadable>", ".text"}));
  }
}

// A compressed name table reads as its inflated bytes would.
TEST(ElfReader, CompressedNameTables) {
  const std::string description = R"(
    section .text progbits flags=ax size=4
    section .data progbits flags=wa size=4
    symbol main section=.text type=func bind=global
    symbol table section=.data type=object
    symbol memcpy bind=global
  )";
  for (const char* change : {"strtab compress=zlib", "strtab compress=zstd", "shstrtab compress=zlib",
                             "shstrtab compress=zstd", "strtab compress=zstd\nshstrtab compress=zlib"}) {
    SCOPED_TRACE(change);
    Reader reader = open_ok(description + change + "\n");
    EXPECT_EQ(names(reader.sections()),
              (std::vector<std::string>{".text", ".data", ".symtab", ".strtab", ".shstrtab"}));
    std::vector<std::optional<std::string_view>> symbols;
    for (const Symbol& symbol : reader.symbols()) symbols.push_back(symbol.name);
    EXPECT_EQ(symbols, (std::vector<std::optional<std::string_view>>{"main", "table", "memcpy"}));
  }
}

// Symbols may all name the same string, and each name is read and checked at every entry that names
// it: the names of one file are bounded together. One 1 MiB name read 63 times, plus the few bytes of the section
// names, stays below the 64 MiB limit; read 64 times it passes it.
TEST(ElfReader, NamesSharedByManyEntriesAreBoundedTogether) {
  const std::string long_name(1u << 20, 'n');
  auto described = [&](int copies) {
    std::string text = "section .text progbits flags=ax size=4\nsymbol " + long_name + " section=.text\n";
    for (int i = 1; i < copies; ++i) text += "symbol s" + std::to_string(i) + " section=.text nameoff=1\n";
    return object(text);
  };
  auto within = Reader::open(described(63));
  ASSERT_TRUE(within.has_value()) << within.error().text;
  ASSERT_EQ(within->symbols().size(), 63u);
  EXPECT_EQ(within->symbols().back().name, long_name);

  auto beyond = Reader::open(described(64));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "section and symbol names exceed the limit of 67108864 bytes");
}

// Relocation sections may all point at one table; each would decode it again. 56 sections sharing a
// table of 100000 entries hold 5600000 entries together, beyond the limit of 5592405, from a file of
// little more than the one table.
TEST(ElfReader, RelocationSectionsSharingOneTableAreBoundedTogether) {
  std::string text = "section .text progbits flags=ax size=4\nsection .rela.0 rela target=.text size=1200000\n";
  for (int i = 1; i < 56; ++i) text += "section .rela." + std::to_string(i) + " rela target=.text\n";
  Bytes bytes = object(text);
  // Point the sh_offset and sh_size of sections 3 to 57 at section 2's table (ELF32 little-endian:
  // section headers of 40 bytes from e_shoff, sh_offset at 16 and sh_size at 20 within each).
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
  };
  const std::size_t headers = u32(32);
  for (std::size_t section = 3; section <= 57; ++section) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(headers + 2 * 40 + 16), 8,
                bytes.begin() + static_cast<std::ptrdiff_t>(headers + section * 40 + 16));
  }
  auto reader = Reader::open(bytes);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().message(), "relocation sections hold more than 5592405 entries together");
}

TEST(ElfReader, SectionContents) {
  Reader reader = open_ok(R"(
    section .plain progbits flags=a data=0102030405
    section .bss nobits flags=wa size=0x1000
    section .zlib progbits data=00112233445566778899 size=300 compress=zlib
    section .zstd progbits data=deadbeef size=5000 compress=zstd
    section .outside progbits data=01 offset=0xffffff
  )");
  EXPECT_EQ(reader.contents(*reader.section(1).value()).value(), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(reader.contents(*reader.section(2).value()).value().empty());

  Bytes expected_zlib{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  expected_zlib.resize(300);
  const Section& zlib = *reader.section(3).value();
  EXPECT_TRUE(zlib.flags & kFlagCompressed);
  EXPECT_LT(zlib.size, 300u);  // sh_size is the stored size
  EXPECT_EQ(reader.contents(zlib).value(), expected_zlib);

  Bytes expected_zstd{0xde, 0xad, 0xbe, 0xef};
  expected_zstd.resize(5000);
  EXPECT_EQ(reader.contents(*reader.section(4).value()).value(), expected_zstd);

  auto outside = reader.contents(*reader.section(5).value());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "section 5 lies outside the file");
}

TEST(ElfReader, CompressedSectionsAreBoundedByTheirDeclaredSize) {
  struct Row {
    const char* description;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"section .s progbits size=64 compress=zlib claim=63",
       "section 1: compressed section inflates to more than its declared 63 bytes"},
      {"section .s progbits size=64 compress=zstd claim=63",
       "section 1: compressed section inflates to more than its declared 63 bytes"},
      {"section .s progbits size=64 compress=zlib claim=65",
       "section 1: compressed section inflates to 64 bytes, not its declared 65"},
      {"section .s progbits size=64 compress=zstd claim=65",
       "section 1: compressed section inflates to 64 bytes, not its declared 65"},
      // A few bytes that claim gigabytes are refused before anything is inflated.
      {"section .s progbits size=64 compress=zstd claim=0xffffffff",
       "section 1: declared decompressed size 4294967295 exceeds the limit of 67108864 bytes"},
      {"class 64\nsection .s progbits size=64 compress=zlib claim=0x100000000000",
       "section 1: declared decompressed size 17592186044416 exceeds the limit of 67108864 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    Reader reader = open_ok(row.description);
    auto contents = reader.contents(reader.sections()[0]);
    ASSERT_FALSE(contents.has_value());
    EXPECT_EQ(contents.error().message(), row.message);
  }
}

TEST(ElfReader, DamagedCompressedSections) {
  // A compression header with an unknown type, one cut short, and a payload that is not a stream.
  Bytes unknown = object("section .s progbits data=030000000400000001000000aabbccdd\n");
  Bytes cut = object("section .s progbits data=0100000004000000\n");
  Bytes garbage = object("section .s progbits data=0100000004000000010000000102030405060708\n");
  Bytes zstd_garbage = object("section .s progbits data=0200000004000000010000000102030405060708\n");
  // The flag is set by hand: find each section header's flags word and mark it compressed.
  auto mark = [](Bytes bytes) {
    const std::uint32_t shoff = bytes[32] | bytes[33] << 8 | bytes[34] << 16 | bytes[35] << 24;
    bytes[shoff + 40 + 8 + 1] |= 0x08;  // section 1, sh_flags bit 11
    return bytes;
  };
  struct Row {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"unknown type", mark(unknown), "section 1: unsupported section compression type 3"},
      {"header cut short", mark(cut), "section 1: compression header is truncated"},
      {"zlib garbage", mark(garbage), "section 1: zlib decompression failed: incorrect header check"},
      {"zstd garbage", mark(zstd_garbage), "section 1: zstd decompression failed: Unknown frame descriptor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto reader = Reader::open(row.bytes);
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    auto contents = reader->contents(reader->sections()[0]);
    ASSERT_FALSE(contents.has_value());
    EXPECT_EQ(contents.error().message(), row.message);
  }
}

TEST(ElfReader, ProgramSegments) {
  Reader reader = open_ok(R"(
    segment load vaddr=0x4c000 paddr=0x4c000 memsz=0x20 flags=5 align=4 data=0011223344
    segment note vaddr=0x100 data=
    segment load vaddr=0x50000 memsz=0x10
  )");
  const auto& segments = reader.segments();
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].type, kSegmentLoad);
  EXPECT_EQ(segments[0].virtual_address, 0x4c000u);
  EXPECT_EQ(segments[0].physical_address, 0x4c000u);
  EXPECT_EQ(segments[0].memory_size, 0x20u);
  EXPECT_EQ(segments[0].file_size, 5u);
  EXPECT_EQ(segments[0].flags, 5u);
  EXPECT_EQ(segments[0].alignment, 4u);
  auto first = reader.contents(segments[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Bytes(first->begin(), first->end()), (Bytes{0x00, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(segments[1].type, 4u);
  EXPECT_TRUE(reader.contents(segments[1])->empty());
  EXPECT_EQ(segments[2].memory_size, 0x10u);
  EXPECT_EQ(segments[2].file_size, 0u);

  // Data outside the file fails only for the segment whose data is asked for.
  auto outside = Reader::open(object("segment note vaddr=0x100 data=00\nsegment load vaddr=0x4c000 filesz=0x10000\n"));
  ASSERT_TRUE(outside.has_value());
  EXPECT_TRUE(outside->contents(outside->segments()[0]).has_value());
  auto cut = outside->contents(outside->segments()[1]);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "program header 1 lies outside the file");
}

}  // namespace
}  // namespace zoa::elf
