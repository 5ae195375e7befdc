/*
 * Classifies sections and symbols for linking. section_kind maps a section's type and flags to a
 * kind, and is_placeable picks the kinds that an image holds. is_definition, with is_global, picks
 * the symbols that define something.
 */
#include "zoa/elf.h"

namespace zoa::elf {

SectionKind section_kind(const Section& section) {
  const std::uint64_t f = section.flags;
  const bool alloc = f & kFlagAlloc;
  const bool exec = f & kFlagExecInstr;
  const bool tls = f & kFlagTls;
  const bool write = f & kFlagWrite;
  const bool strings = f & kFlagStrings;
  // Flags are tested in priority order, so a section that is both executable and writable is Code.
  if (section.type == kSectionProgbits) {
    if (!alloc) return SectionKind::Other;
    if (exec) return SectionKind::Code;
    if (tls) return SectionKind::ThreadLocalData;
    if (write) return SectionKind::Data;
    if (strings) return SectionKind::ReadOnlyStrings;
    return SectionKind::ReadOnlyData;
  }
  // NOBITS sections are classified without checking the alloc flag.
  if (section.type == kSectionNobits) {
    return tls ? SectionKind::ThreadLocalUninitializedData : SectionKind::UninitializedData;
  }
  return SectionKind::NotPlaceable;
}

bool is_placeable(SectionKind kind) {
  // Thread-local kinds, Other and NotPlaceable are not placed.
  switch (kind) {
    case SectionKind::Code:
    case SectionKind::Data:
    case SectionKind::ReadOnlyData:
    case SectionKind::ReadOnlyStrings:
    case SectionKind::UninitializedData:
      return true;
    default:
      return false;
  }
}

bool is_global(const Symbol& symbol) { return symbol.binding != kBindLocal; }

bool is_definition(const Symbol& symbol) {
  const std::uint16_t shndx = symbol.shndx;
  if (shndx == kIndexUndefined) return false;
  // Reserved indices, such as absolute and common, are not definitions, except the extended-index
  // escape.
  if (shndx >= kIndexLoReserve && shndx != kIndexExtended) return false;
  switch (symbol.type) {
    case kSymbolObject:
    case kSymbolFunc:
      return true;
    case kSymbolNoType:
      // Local "$" names are mapping symbols that mark code and data runs, not things to link to.
      // A name that cannot be read cannot be shown to start with "$".
      if (is_global(symbol) || !symbol.name) return true;
      return !symbol.name->starts_with('$');
    default:
      return false;
  }
}

}  // namespace zoa::elf
