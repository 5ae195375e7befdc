// ELF reader over an in-memory file image. Everything is read once, when the file is opened, into
// plain records of our own (header, sections, symbols, relocations, program segments), so that no
// later code touches ELF structures. It reads 32- and 64-bit files of either byte order; what a tile
// object must be on top of that is the tile linker's business, not the reader's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zoa::elf {

// Section types, flags and symbol values the reader and its users name.
inline constexpr std::uint32_t kSectionNull = 0;
inline constexpr std::uint32_t kSectionProgbits = 1;
inline constexpr std::uint32_t kSectionSymtab = 2;
inline constexpr std::uint32_t kSectionStrtab = 3;
inline constexpr std::uint32_t kSectionRela = 4;
inline constexpr std::uint32_t kSectionNobits = 8;
inline constexpr std::uint32_t kSectionRel = 9;
inline constexpr std::uint32_t kSectionSymtabShndx = 18;
// Compact relocations: delta-encoded entries in LEB128.
inline constexpr std::uint32_t kSectionCrel = 0x40000014;

inline constexpr std::uint64_t kFlagWrite = 0x1;
inline constexpr std::uint64_t kFlagAlloc = 0x2;
inline constexpr std::uint64_t kFlagExecInstr = 0x4;
inline constexpr std::uint64_t kFlagStrings = 0x20;
inline constexpr std::uint64_t kFlagTls = 0x400;
inline constexpr std::uint64_t kFlagCompressed = 0x800;

inline constexpr std::uint8_t kBindLocal = 0;
inline constexpr std::uint8_t kBindGlobal = 1;
inline constexpr std::uint8_t kBindWeak = 2;

inline constexpr std::uint8_t kSymbolNoType = 0;
inline constexpr std::uint8_t kSymbolObject = 1;
inline constexpr std::uint8_t kSymbolFunc = 2;
inline constexpr std::uint8_t kSymbolSection = 3;
inline constexpr std::uint8_t kSymbolFile = 4;
inline constexpr std::uint8_t kSymbolCommon = 5;
inline constexpr std::uint8_t kSymbolTls = 6;

inline constexpr std::uint16_t kIndexUndefined = 0;
inline constexpr std::uint16_t kIndexLoReserve = 0xFF00;
inline constexpr std::uint16_t kIndexAbsolute = 0xFFF1;
inline constexpr std::uint16_t kIndexCommon = 0xFFF2;
inline constexpr std::uint16_t kIndexExtended = 0xFFFF;

inline constexpr std::uint32_t kSegmentLoad = 1;

// A compressed section may not claim more than this once inflated: a few bytes of header must not be
// able to ask for gigabytes.
inline constexpr std::uint64_t kMaxDecompressedSize = 64ull << 20;

// The reader's own failure: a message text, shown behind the caller's prefix.
struct ReaderError {
  std::string text;
  const std::string& message() const { return text; }
};

template <typename T>
using ReadResult = std::expected<T, ReaderError>;

struct FileHeader {
  std::uint8_t elf_class = 0;      // 1: 32-bit, 2: 64-bit
  std::uint8_t data_encoding = 0;  // 1: little-endian, 2: big-endian
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
};

// Section and symbol names are views that live as long as their reader: into its copy of the file,
// or, for a compressed name table, into the one copy it keeps of each name read from that table.
struct Section {
  std::size_t index = 0;
  // Absent when the name cannot be read or is not valid UTF-8.
  std::optional<std::string_view> name;
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t size = 0;  // sh_size, as stored (the compressed size of a compressed section)
  std::uint64_t alignment = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
};

struct Symbol {
  std::size_t index = 0;
  // Absent when the name cannot be read or is not valid UTF-8.
  std::optional<std::string_view> name;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t binding = 0;
  std::uint8_t type = 0;
  std::uint16_t shndx = 0;  // st_shndx as stored
  // The section index it refers to (the extended index when shndx is kIndexExtended); absent for
  // undefined, absolute, common and other reserved indices.
  std::optional<std::size_t> section;

  bool undefined() const { return shndx == kIndexUndefined; }
};

enum class RelocationFormat : std::uint8_t { Rel, Rela, Crel };

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;  // index into the symbol table; 0 means no symbol
  std::int64_t addend = 0;   // 0 for REL: the bytes in the relocated field are never read
  RelocationFormat format = RelocationFormat::Rel;
};

struct Segment {
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t virtual_address = 0;
  std::uint64_t physical_address = 0;
  std::uint64_t file_size = 0;
  std::uint64_t memory_size = 0;
  std::uint64_t alignment = 0;
};

// Any number of entries may name the same string, and each name read costs its length to read and
// check, and costs it again in whatever is built from the entries (an inspection lists every one):
// all the names read from the files of one budget may not exceed this many bytes, counted at every
// entry that names them, so that a small file of many entries naming one long string cannot ask for
// gigabytes.
inline constexpr std::uint64_t kMaxNameBytes = 64ull << 20;

// Each relocation becomes a full record once decoded, a compact one takes as little as one byte of
// file, and any number of relocation sections may share one table: the relocation sections of the
// files of one budget may hold no more entries together than a plain 32-bit RELA table of the
// decompression limit would, so that small files cannot ask for gigabytes of records.
inline constexpr std::uint64_t kMaxRelocations = kMaxDecompressedSize / 12;

// What the files read for one purpose have spent of the two limits above. Files opened with the same
// budget share the limits (the objects of one link), so that many files cannot together hold what
// one may not.
struct ReadBudget {
  std::uint64_t name_bytes = 0;   // bytes of every name read, readable or not
  std::uint64_t relocations = 0;  // entries of every relocation section read
};

// Decoders the reader uses beyond what the container library offers, open to tests.

// The number of entries a compact relocation section's header declares, once checked against the
// limit and against the section's bytes.
ReadResult<std::uint64_t> compact_relocation_count(std::span<const std::uint8_t> bytes);

// Decodes a compact relocation section, appending its entries to `out`. For 32-bit files the type
// keeps its low 8 bits and the symbol its low 24 bits, as r_info would hold them, and the addend is a
// signed 32-bit value.
ReadResult<void> decode_compact_relocations(std::span<const std::uint8_t> bytes, bool elf32,
                                            std::vector<Relocation>& out);
ReadResult<std::vector<Relocation>> decode_compact_relocations(std::span<const std::uint8_t> bytes, bool elf32);

inline constexpr std::uint32_t kCompressZlib = 1;
inline constexpr std::uint32_t kCompressZstd = 2;

// Inflates the payload of a compressed section (the bytes after its compression header) to exactly
// `size` bytes. Output grows only as data really inflates, so a header that lies about the size
// cannot make it allocate more than the payload produces (and never more than `size`).
ReadResult<std::vector<std::uint8_t>> inflate_section(std::uint32_t compression,
                                                      std::span<const std::uint8_t> payload, std::uint64_t size);

class Reader {
 public:
  // Parses the whole file. Fails on anything the reader cannot make sense of, including a
  // relocation section whose sh_info is out of range or names another relocation section, and a
  // compressed string table that names are read from but that does not inflate within the limit.
  // The file has the limits on names and relocations to itself.
  static ReadResult<Reader> open(std::span<const std::uint8_t> bytes);
  // As above, with the names and relocations it reads charged to `budget`, which other files share.
  static ReadResult<Reader> open(std::span<const std::uint8_t> bytes, ReadBudget& budget);

  // Names are views into the reader's own storage: a copy would leave them pointing into this one.
  Reader(Reader&&) = default;
  Reader& operator=(Reader&&) = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const FileHeader& header() const { return header_; }

  // Section-header order, without the null section 0.
  const std::vector<Section>& sections() const { return sections_; }
  ReadResult<const Section*> section(std::size_t index) const;

  // The section's bytes, inflated when it is stored compressed; empty for NOBITS.
  ReadResult<std::vector<std::uint8_t>> contents(const Section& section) const;

  // Entries of every REL, RELA and compact relocation section whose sh_info names this section and
  // whose sh_link names the static symbol table, relocation sections in header order.
  std::span<const Relocation> relocations(std::size_t section_index) const;

  // The static symbol table in table order, without entry 0; empty when there is none.
  const std::vector<Symbol>& symbols() const { return symbols_; }
  ReadResult<const Symbol*> symbol(std::size_t index) const;

  // Program headers in table order. Their file data is only looked at when asked for, so that a
  // segment a caller ignores may hold anything, and many headers over the same bytes cost nothing.
  const std::vector<Segment>& segments() const { return segments_; }

  // The segment's file_size bytes at file_offset, a view into the file that lives as long as the
  // reader; fails when they lie outside the file.
  ReadResult<std::span<const std::uint8_t>> contents(const Segment& segment) const;

 private:
  FileHeader header_;
  std::shared_ptr<const std::vector<std::uint8_t>> image_;
  std::vector<Section> sections_;       // sections_[i] has index i + 1
  std::vector<Symbol> symbols_;         // symbols_[i] has index i + 1
  std::vector<std::vector<Relocation>> relocations_;  // by section index
  std::vector<Segment> segments_;
  std::deque<std::string> inflated_names_;  // one copy of each name read from a compressed table

  Reader() = default;
  friend struct ReaderBuilder;
};

}  // namespace zoa::elf
