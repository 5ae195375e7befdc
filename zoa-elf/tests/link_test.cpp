/*
 * Tests link end to end on objects assembled by kit::build_from_text. Each case links from an
 * entry symbol at an image base and checks the image bytes, the entry address, the symbol table or
 * the exact error message. reachable_sections and placement are also called directly. Stored
 * values are little-endian, so 0x4c008 written by type 4 reads 08 c0 04 00.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "zoa/elf.h"
#include "zoa/kit/object_text.h"

namespace zoa::elf {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Symbols = std::map<std::string, std::uint32_t>;

// Builds one object per description, in the given order.
std::vector<Bytes> objects(std::initializer_list<std::string_view> descriptions) {
  std::vector<Bytes> out;
  for (auto d : descriptions) out.push_back(kit::build_from_text(d));
  return out;
}

LinkOptions options(std::uint32_t base, std::string entry, decltype(LinkOptions::externals) externals = {}) {
  LinkOptions o;
  o.image_base = base;
  o.entry_symbol = std::move(entry);
  o.externals = std::move(externals);
  return o;
}

// A failed link records a test failure and returns an empty image, so the caller's later checks
// fail instead of dereferencing an error.
LinkedImage link_ok(const std::vector<Bytes>& inputs, const LinkOptions& o) {
  auto image = link(inputs, o);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message());
  return image ? std::move(*image) : LinkedImage{};
}

TEST(Link, KeepsOnlyWhatTheEntryReaches) {
  auto inputs = objects({R"(
    section .text.main progbits flags=ax align=4 data=aaaaaaaa_00000000
    section .text.helper progbits flags=ax align=4 data=bbbbbbbb
    section .text.unused progbits flags=ax align=4 data=cccccccc
    section .rela.text.main rela target=.text.main
    reloc offset=4 type=4 symbol=helper
    section .rela.text.unused rela target=.text.unused
    reloc offset=0 type=4 symbol=main
    symbol main section=.text.main type=func bind=global
    symbol helper section=.text.helper type=func
    symbol unused section=.text.unused type=func bind=global
  )"});
  std::vector<Reader> readers;
  readers.push_back(Reader::open(inputs[0]).value());
  // Reachability starts at main. Its relocation reaches .text.helper, while nothing reaches
  // .text.unused, whose own relocation points back at main.
  auto reachable = reachable_sections(readers, "main");
  ASSERT_TRUE(reachable.has_value());
  // Pairs are object index and section index: .text.main is section 1 and .text.helper is section
  // 2 of object 0.
  EXPECT_EQ(*reachable, (SectionSet{{0, 1}, {0, 2}}));

  LinkedImage image = link_ok(inputs, options(0x4c000, "main"));
  EXPECT_EQ(image.base, 0x4c000u);
  EXPECT_EQ(image.entry, 0x4c000u);
  // main's eight bytes come first, with helper's address 0x4c008 written by type 4 at offset 4.
  // The unreached section is left out, and so is its global symbol unused.
  EXPECT_EQ(image.bytes, (Bytes{0xaa, 0xaa, 0xaa, 0xaa, 0x08, 0xc0, 0x04, 0x00, 0xbb, 0xbb, 0xbb, 0xbb}));
  EXPECT_EQ(image.symbols, (Symbols{{"helper", 0x4c008}, {"main", 0x4c000}}));
}

TEST(Link, PlacesAtAlignedAbsoluteAddresses) {
  // Code of 0x20 bytes (alignment 4) then data of 8 bytes (alignment 16): 0x4c000 and 0x4c020.
  auto inputs = objects({R"(
    section .text progbits flags=ax align=4 size=0x20
    section .data progbits flags=wa align=16 data=0102030405060708
    section .rela.text rela target=.text
    reloc offset=0 type=4 symbol=table
    symbol code section=.text type=func bind=global
    symbol table section=.data type=object value=4
  )"});
  LinkedImage image = link_ok(inputs, options(0x4c000, "code"));
  // The image is 0x20 bytes of code plus 8 of data. table is the data's address 0x4c020 plus its
  // value 4, and the type 4 relocation stores that 0x4c024.
  ASSERT_EQ(image.bytes.size(), 0x28u);
  EXPECT_EQ(image.symbols, (Symbols{{"code", 0x4c000}, {"table", 0x4c024}}));
  EXPECT_EQ(Bytes(image.bytes.begin(), image.bytes.begin() + 4), (Bytes{0x24, 0xc0, 0x04, 0x00}));

  // From base 0x4c010 the same first section lands where its address is 16-aligned: offset 0.
  // With alignment 0x40 it lands at offset 0x30, after zero bytes.
  auto aligned = objects({R"(
    section .text progbits flags=ax align=0x40 data=01020304
    symbol start section=.text type=func bind=global value=0
    symbol later section=.text type=func value=2
  )"});
  // 0x4c010 rounded up to 0x40 is 0x4c040, so the section's offset is 0x30 and later is at 0x4c040
  // + 2.
  LinkedImage from_odd_base = link_ok(aligned, options(0x4c010, "start"));
  EXPECT_EQ(from_odd_base.entry, 0x4c040u);
  EXPECT_EQ(from_odd_base.symbols, (Symbols{{"later", 0x4c042}, {"start", 0x4c040}}));
  Bytes expected(0x30, 0);
  expected.insert(expected.end(), {1, 2, 3, 4});
  EXPECT_EQ(from_odd_base.bytes, expected);
}

// The second object references lib_fn and shadowed as undefined, and the first object defines
// them. Its relocations come from a compact .crel section rather than .rela.
TEST(Link, ResolvesAcrossObjectsAndThroughExternals) {
  auto inputs = objects({
      R"(
    section .text progbits flags=ax align=4 data=11111111
    symbol lib_fn section=.text type=func bind=global
    symbol shadowed section=.text type=func bind=global value=2
  )",
      R"(
    section .text progbits flags=ax align=4 size=16
    section .crel.text crel target=.text
    reloc offset=0 type=4 symbol=lib_fn addend=8
    reloc offset=4 type=4 symbol=shadowed
    reloc offset=8 type=4 symbol=from_outside
    reloc offset=12 type=2 symbol=local_loop addend=-0x4c000
    reloc offset=12 type=1 symbol=local_loop addend=-0x4c002
    symbol start section=.text type=func bind=global
    symbol local_loop section=.text value=6
    symbol lib_fn bind=global
    symbol shadowed bind=global
    symbol from_outside bind=global
  )"});
  // The second object's .text follows the first at offset 4, so start is 0x4c004 and local_loop is
  // 0x4c00a. At image offset 16, type 2 writes 0x4c00a - 0x4c000 = 0x000a. Type 1 then writes
  // 0x4c00a - 0x4c002 = 8 over its low byte.
  LinkedImage image = link_ok(inputs, options(0x4c000, "start", {{"shadowed", 0x100}, {"from_outside", 0x50000}}));
  // The external replaces the definition's address in the table and for undefined references.
  EXPECT_EQ(image.symbols, (Symbols{{"from_outside", 0x50000},
                                    {"lib_fn", 0x4c000},
                                    {"local_loop", 0x4c00a},
                                    {"shadowed", 0x100},
                                    {"start", 0x4c004}}));
  const Bytes expected = {0x11, 0x11, 0x11, 0x11,   // lib_fn's section
                          0x08, 0xc0, 0x04, 0x00,   // lib_fn + 8
                          0x00, 0x01, 0x00, 0x00,   // shadowed, from the external
                          0x00, 0x00, 0x05, 0x00,   // from_outside
                          0x08, 0x00, 0x00, 0x00};  // the later relocation wins the shared byte
  EXPECT_EQ(image.bytes, expected);
}

// Each row must fail with exactly the given message, whose prefix names the error kind, link or
// object.
TEST(Link, Failures) {
  struct Row {
    const char* what;
    std::vector<Bytes> inputs;
    LinkOptions options;
    std::string message;
  };
  const std::string main_only = "section .text progbits flags=ax size=4\nsymbol main section=.text type=func bind=global\n";
  // Neither externals nor local definitions can serve as the entry. A weak and a global of the
  // same name collide even in sections the entry never reaches, and so do two unnamed ones, whose
  // message ends after the empty name. far is 0x4c000 + 0xfffc0000 = 0x10000c000, which is past 32
  // bits. huge plus its addend passes the signed 64-bit range.
  const std::vector<Row> rows = {
      {"no objects", {}, options(0x4c000, "main"), "link error: missing entry symbol main"},
      {"entry only external", objects({main_only}), options(0x4c000, "start", {{"start", 0x4c000}}),
       "link error: missing entry symbol start"},
      {"entry is a local definition",
       objects({"section .text progbits flags=ax size=4\nsymbol main section=.text type=func\n"}),
       options(0x4c000, "main"), "link error: missing entry symbol main"},
      {"unparsable second object", {kit::build_from_text(main_only), Bytes{1, 2, 3}}, options(0x4c000, "main"),
       "object error: not an ELF file"},
      {"two unnamed globals",
       objects({"section .text progbits flags=ax size=4\nsymbol main section=.text type=func bind=global\n"
                "symbol \"\" section=.text type=func bind=global\nsymbol \"\" section=.text type=func bind=weak\n"}),
       options(0x4c000, "main"), "link error: duplicate symbol "},
      {"weak against global in unreachable sections",
       objects({main_only + "section .text.x progbits flags=ax size=4\nsymbol x section=.text.x type=func bind=weak\n",
                "section .text.x progbits flags=ax size=4\nsymbol x section=.text.x type=func bind=global\n"}),
       options(0x4c000, "main"), "link error: duplicate symbol x"},
      {"relocation to a symbol index past the table",
       objects({main_only + "section .rela.text rela target=.text\nreloc offset=0 type=4 symbol=#9\n"}),
       options(0x4c000, "main"), "object error: symbol index 9 is out of range"},
      {"symbol address beyond 32 bits",
       objects({main_only + "symbol far section=.text type=object value=0xfffc0000\n"}), options(0x4c000, "main"),
       "link error: symbol address overflow"},
      {"relocation value beyond 64 signed bits",
       objects({"class 64\n" + main_only +
                "symbol huge section=.text type=section value=0x7ffffffffffffff0\n"
                "section .rela.text rela target=.text\nreloc offset=0 type=5 symbol=huge addend=0x7fffffff\n"}),
       options(0x4c000, "main"), "link error: relocation value overflow"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto image = link(row.inputs, row.options);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message(), row.message);
  }
}

// The objects of a link share one bound on names and one on relocations: an object within both may
// not be linked with another that takes the rest. Names: one 1 MiB name read at 40 symbols (40 MiB).
// Relocations: 2796203 one-byte compact entries, half the limit of 5592405 and one more. Both sit in
// a section that the entry does not reach, so that an object alone links.
TEST(Link, NamesAndRelocationsAreBoundedAcrossTheObjects) {
  const std::string main_only = "section .text progbits flags=ax size=4\nsymbol main section=.text type=func bind=global\n";
  // One symbol carries a 1 MiB name, and the other 39 use nameoff=1 to share its string. The name
  // is therefore counted 40 times, about 40 MiB, and two such objects pass the 67108864-byte
  // limit.
  std::string names = "section .unused progbits size=4\nsymbol " + std::string(1u << 20, 'n') + " section=.unused\n";
  for (int i = 1; i < 40; ++i) names += "symbol s" + std::to_string(i) + " section=.unused nameoff=1\n";
  const Bytes named = kit::build_from_text(names + main_only);
  // The compact relocation section is sized to hold the 2796203 one-byte entries counted above, so
  // two copies pass 5592405.
  const Bytes relocated = kit::build_from_text(
      main_only + "section .unused progbits size=4\nsection .crel crel target=.unused data=d8aad50a size=2796207\n");
  // other adds little and sits between two copies. The message then names objects 1 to 3, the
  // whole run whose combined totals passed the limit.
  const Bytes other = kit::build_from_text("section .text.x progbits flags=ax size=4\n");
  struct Row {
    const char* what;
    std::vector<Bytes> inputs;
    std::optional<std::string> message;  // absent: linked
  };
  const std::vector<Row> rows = {
      {"names of one object", {named}, std::nullopt},
      {"the same names twice", {named, named},
       "object error: objects 1 to 2 together: section and symbol names exceed the limit of 67108864 bytes"},
      {"the same names with an object between", {named, other, named},
       "object error: objects 1 to 3 together: section and symbol names exceed the limit of 67108864 bytes"},
      {"relocations of one object", {relocated}, std::nullopt},
      {"the same relocations twice", {relocated, relocated},
       "object error: objects 1 to 2 together: relocation sections hold more than 5592405 entries together"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto image = link(row.inputs, options(0x4c000, "main"));
    if (row.message) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error().message(), *row.message);
    } else {
      ASSERT_TRUE(image.has_value()) << image.error().message();
      // Only main's four bytes are placed, since neither the named sections nor the relocated ones
      // are reached.
      EXPECT_EQ(image->bytes.size(), 4u);
    }
  }
}

// The image may be 64 MiB (0x4000000 bytes) long and not a byte longer: 4 bytes of code, then
// uninitialised data that the code's relocation reaches.
TEST(Link, ImageSizeLimit) {
  struct Row {
    const char* what;
    std::uint64_t data_size;
    std::optional<std::string> message;  // absent: linked
  };
  const std::vector<Row> rows = {
      {"at the limit", 0x4000000 - 4, std::nullopt},
      {"past the limit", 0x4000000, "link error: image size 0x4000004 exceeds the limit of 0x4000000 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The nobits .bss takes up image bytes and counts toward the size. The type 0 relocation
    // writes nothing, but it keeps .bss reachable through big.
    auto inputs = objects({"section .text progbits flags=ax size=4\n"
                           "section .bss nobits flags=wa size=" + std::to_string(row.data_size) + "\n"
                           "section .rela.text rela target=.text\nreloc offset=0 type=0 symbol=big\n"
                           "symbol main section=.text type=func bind=global\n"
                           "symbol big section=.bss type=object\n"});
    // With base 0, symbol addresses equal image offsets, so big is at 4.
    auto image = link(inputs, options(0, "main"));
    if (row.message) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error().message(), *row.message);
    } else {
      ASSERT_TRUE(image.has_value()) << image.error().message();
      EXPECT_EQ(image->bytes.size(), kMaxImageSize);
      EXPECT_EQ(image->symbols, (Symbols{{"big", 4}, {"main", 0}}));
    }
  }
}

// Relocations that share an undefined symbol each resolve to its definition, with their own addends;
// the same symbol index names a different symbol in each object.
TEST(Link, ManyRelocationsAgainstUndefinedSymbols) {
  auto inputs = objects({
      R"(
    section .text progbits flags=ax size=16
    section .rela.text rela target=.text
    reloc offset=0 type=4 symbol=x
    reloc offset=4 type=4 symbol=y
    reloc offset=8 type=4 symbol=x addend=1
    reloc offset=12 type=4 symbol=y addend=2
    symbol start section=.text type=func bind=global
    symbol x bind=global
    symbol y bind=global
  )",
      R"(
    section .text.x progbits flags=ax size=8
    section .rela.text.x rela target=.text.x
    reloc offset=0 type=4 symbol=y
    reloc offset=4 type=4 symbol=y addend=4
    symbol x section=.text.x type=func bind=global
    symbol y bind=global
  )",
      R"(
    section .text.y progbits flags=ax data=aabbccdd
    symbol y section=.text.y type=func bind=global
  )"});
  LinkedImage image = link_ok(inputs, options(0x4c000, "start"));
  // Sections follow input order: .text at 0x4c000 (16 bytes), .text.x at 0x4c010 (8 bytes), and
  // .text.y at 0x4c018.
  EXPECT_EQ(image.symbols, (Symbols{{"start", 0x4c000}, {"x", 0x4c010}, {"y", 0x4c018}}));
  const Bytes expected = {0x10, 0xc0, 0x04, 0x00,   // x
                          0x18, 0xc0, 0x04, 0x00,   // y
                          0x11, 0xc0, 0x04, 0x00,   // x + 1
                          0x1a, 0xc0, 0x04, 0x00,   // y + 2
                          0x18, 0xc0, 0x04, 0x00,   // y, symbol 2 of the second object
                          0x1c, 0xc0, 0x04, 0x00,   // y + 4
                          0xaa, 0xbb, 0xcc, 0xdd};  // y's own section
  EXPECT_EQ(image.bytes, expected);
}

TEST(Link, RelocationOffsetOverflow) {
  // The second section sits at image offset 4, so a 64-bit r_offset of 2^64 - 2 cannot be added.
  auto inputs = objects({R"(
    class 64
    section .text progbits flags=ax size=4
    section .text.b progbits flags=ax size=4
    section .rela.text rela target=.text
    reloc offset=0 type=0 symbol=b
    section .rela.text.b rela target=.text.b
    reloc offset=0xfffffffffffffffe type=0 symbol=b
    symbol main section=.text type=func bind=global
    symbol b section=.text.b type=func
  )"});
  // .text's relocation to b keeps .text.b in the image. Its own relocation, at image offset 4 plus
  // 2^64 - 2, is therefore processed and overflows.
  auto image = link(inputs, options(0x4c000, "main"));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message(), "link error: relocation offset overflow");
}

TEST(Link, PlacementFindsSectionsByObjectAndIndex) {
  // Only the object and section indices matter to the lookup, and the result points into the
  // vector itself.
  const std::vector<PlacedSection> placed = {
      {0, 1, 0x4c000, 0, 4}, {0, 3, 0x4c004, 4, 4}, {1, 1, 0x4c008, 8, 4}, {2, 7, 0x4c010, 16, 8}};
  for (const auto& p : placed) {
    auto found = placement(placed, p.object_index, p.section_index);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, &p);
  }
  // Each missing pair shares one index with a placed section; for example, (0, 2) falls between
  // sections 1 and 3 of object 0. Both indices must therefore match.
  for (auto [o, s] : std::vector<SectionRef>{{0, 2}, {1, 3}, {2, 0}, {3, 1}}) {
    auto missing = placement(placed, o, s);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "link error: symbol refers to discarded section");
  }
}

}  // namespace
}  // namespace zoa::elf
