/*
 * Checks the fixed rules the library applies to parsed ELF data: how a section's type and flags
 * pick its kind, which kinds may be placed, which symbols count as definitions, and how each error
 * kind turns into a message, a list of causes and a debug form. Every test fills in only the
 * fields its rule reads and compares against a table of expected results.
 */
#include <gtest/gtest.h>

#include "zoa/elf.h"

namespace zoa::elf {
namespace {

TEST(SectionKinds, FromTypeAndFlags) {
  // One-letter aliases for the section flags keep each row of the table on one line.
  constexpr std::uint64_t W = kFlagWrite, A = kFlagAlloc, X = kFlagExecInstr, S = kFlagStrings, T = kFlagTls;
  struct Row {
    std::uint32_t type;
    std::uint64_t flags;
    SectionKind kind;
  };
  // The rows pin down an order of precedence for PROGBITS: EXECINSTR wins over TLS, TLS over
  // WRITE, and WRITE over STRINGS. Without ALLOC the result is Other. NOBITS is uninitialized data
  // even with no flags at all. NULL, SYMTAB, RELA, NOTE and CREL are never placeable, whatever
  // their flags say.
  const std::vector<Row> rows = {
      {kSectionProgbits, A | X, SectionKind::Code},
      {kSectionProgbits, A | X | T | W, SectionKind::Code},  // EXECINSTR decides before TLS
      {kSectionProgbits, A | T, SectionKind::ThreadLocalData},
      {kSectionProgbits, A | T | W | S, SectionKind::ThreadLocalData},
      {kSectionProgbits, A | W, SectionKind::Data},
      {kSectionProgbits, A | W | S, SectionKind::Data},
      {kSectionProgbits, A | S, SectionKind::ReadOnlyStrings},
      {kSectionProgbits, A, SectionKind::ReadOnlyData},
      {kSectionProgbits, X | W, SectionKind::Other},  // without ALLOC nothing else counts
      {kSectionProgbits, 0, SectionKind::Other},
      {kSectionNobits, A | W, SectionKind::UninitializedData},
      {kSectionNobits, 0, SectionKind::UninitializedData},
      {kSectionNobits, A | W | T, SectionKind::ThreadLocalUninitializedData},
      {kSectionNull, A, SectionKind::NotPlaceable},
      {kSectionSymtab, 0, SectionKind::NotPlaceable},
      {kSectionRela, A, SectionKind::NotPlaceable},
      {7 /* NOTE */, A, SectionKind::NotPlaceable},
      {kSectionCrel, 0, SectionKind::NotPlaceable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "type " << row.type << " flags 0x" << std::hex << row.flags);
    // Only type and flags are set here; every other field keeps its default.
    Section section;
    section.type = row.type;
    section.flags = row.flags;
    EXPECT_EQ(section_kind(section), row.kind);
  }
  // Placeable kinds are the four ordinary allocated kinds plus uninitialized data.
  for (SectionKind kind : {SectionKind::Code, SectionKind::Data, SectionKind::ReadOnlyData,
                           SectionKind::ReadOnlyStrings, SectionKind::UninitializedData}) {
    EXPECT_TRUE(is_placeable(kind));
  }
  // Both thread-local kinds are left out of the placeable set, along with Other and NotPlaceable.
  for (SectionKind kind : {SectionKind::ThreadLocalData, SectionKind::ThreadLocalUninitializedData,
                           SectionKind::Other, SectionKind::NotPlaceable}) {
    EXPECT_FALSE(is_placeable(kind));
  }
}

TEST(SymbolRules, DefinitionUndefinedAndGlobal) {
  struct Row {
    const char* what;
    std::uint16_t shndx;
    std::uint8_t binding;
    std::uint8_t type;
    std::optional<std::string> name;
    bool definition;
  };
  // A local NOTYPE symbol whose name starts with '$' is not a definition. The same name with
  // global or weak binding, or on a FUNC symbol, still counts, and so does a symbol without a
  // readable name. SECTION, FILE, COMMON and TLS types never count. An index of undefined,
  // absolute, common or the first reserved value rules a symbol out, while the extended index and
  // 0xFEFF do not.
  const std::vector<Row> rows = {
      {"local func", 1, kBindLocal, kSymbolFunc, "f", true},
      {"global object", 2, kBindGlobal, kSymbolObject, "o", true},
      {"local notype", 1, kBindLocal, kSymbolNoType, "loop", true},
      {"local mapping symbol", 1, kBindLocal, kSymbolNoType, "$x", false},
      {"global notype starting with $", 1, kBindGlobal, kSymbolNoType, "$g", true},
      {"weak notype starting with $", 1, kBindWeak, kSymbolNoType, "$w", true},
      {"local notype without a readable name", 1, kBindLocal, kSymbolNoType, std::nullopt, true},
      {"local func starting with $", 1, kBindLocal, kSymbolFunc, "$f", true},
      {"section symbol", 1, kBindLocal, kSymbolSection, "", false},
      {"file symbol", kIndexAbsolute, kBindLocal, kSymbolFile, "a.c", false},
      {"common symbol type", 1, kBindGlobal, kSymbolCommon, "c", false},
      {"tls symbol", 1, kBindGlobal, kSymbolTls, "t", false},
      {"undefined func", kIndexUndefined, kBindGlobal, kSymbolFunc, "u", false},
      {"absolute object", kIndexAbsolute, kBindGlobal, kSymbolObject, "abs", false},
      {"common section index", kIndexCommon, kBindGlobal, kSymbolObject, "com", false},
      {"first reserved index", kIndexLoReserve, kBindGlobal, kSymbolFunc, "r", false},
      {"extended index", kIndexExtended, kBindGlobal, kSymbolFunc, "x", true},
      {"last ordinary index", 0xFEFF, kBindLocal, kSymbolObject, "big", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Symbol symbol;
    symbol.shndx = row.shndx;
    symbol.binding = row.binding;
    symbol.type = row.type;
    symbol.name = row.name;
    EXPECT_EQ(is_definition(symbol), row.definition);
    // undefined() depends on the section index alone, and weak binding counts as global because
    // any non-local binding does.
    EXPECT_EQ(symbol.undefined(), row.shndx == kIndexUndefined);
    EXPECT_EQ(is_global(symbol), row.binding != kBindLocal);
  }
}

TEST(ElfErrors, DisplayCausesAndDebugForms) {
  struct Row {
    ElfError error;
    std::string message;
    std::vector<std::string> causes;
    std::string debug;
  };
  // Io and Object errors carry the inner error's text as their single cause, while Tool and Link
  // errors carry none. The debug form wraps the message text in the kind's name and quotes,
  // escaping any inner quotes and backslashes.
  const std::vector<Row> rows = {
      {ElfError::io(SystemError{2}), "I/O error: No such file or directory (os error 2)",
       {"No such file or directory (os error 2)"}, "Io(\"No such file or directory (os error 2)\")"},
      {ElfError::object(ReaderError{"not an ELF file"}), "object error: not an ELF file", {"not an ELF file"},
       "Object(\"not an ELF file\")"},
      {ElfError::tool("lindelc exited with exit status: 2"), "tool failed: lindelc exited with exit status: 2", {},
       "Tool(\"lindelc exited with exit status: 2\")"},
      {ElfError::link("duplicate symbol \"q\""), "link error: duplicate symbol \"q\"", {},
       "Link(\"duplicate symbol \\\"q\\\"\")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.causes(), row.causes);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

}  // namespace
}  // namespace zoa::elf
