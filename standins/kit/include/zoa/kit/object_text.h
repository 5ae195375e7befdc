// Builds ELF relocatable objects from a short text description, for tests and the stand-in kit.
// Header-only so that any test target can use it without a library of its own.
//
// One directive per line; "#" starts a comment. Numbers are decimal or 0x-hexadecimal. A name token
// may be "" (the empty name) and may hold \xNN escapes (so that invalid UTF-8 can be described).
//
//   class 32|64                 encoding little|big           machine N        type N (e_type)
//   symtab none                 (no static symbol table at all)
//   symtab link=N               (the symbol table's sh_link, instead of the index of .strtab)
//   extended-numbering          (e_shnum and e_shstrndx kept in section 0, as for huge files)
//   truncate N                  (cut the finished file to N bytes)
//   shentsize N   phentsize N   (write these e_shentsize and e_phentsize instead of the true sizes)
//   section NAME KIND [flags=awxSMT|N] [align=N] [data=HEX] [size=N] [link=N] [info=N]
//           [entsize=N] [target=SECTION] [compress=zlib|zstd] [claim=N] [nameoff=N] [offset=N]
//           [share=SECTION] [place=end]
//       KIND: progbits nobits note strtab symtab rel rela crel null, or a number. A relocation
//       section's sh_info defaults to its target's index, its sh_link to the symbol table.
//       A relocation section with data= and no reloc lines keeps those bytes as its entries.
//       size= pads data with zeros (or sets a NOBITS size); claim= overrides the decompressed size
//       written in the compression header; nameoff= and offset= write raw header values. share=
//       points the header at an earlier section's bytes (offset and size) instead of bytes of its
//       own; place=end writes the section's bytes after the section header table, so that the last
//       such section ends the file.
//   reloc [offset=N] [type=N] [symbol=NAME|#N] [addend=N]    (into the last relocation section)
//   symbol NAME [section=SECTION|undef|abs|common] [shndx=N] [value=N] [size=N]
//          [bind=local|global|weak|N] [type=notype|object|func|section|file|common|tls|N]
//          [extended] [nameoff=N]
//   segment KIND [vaddr=N] [paddr=N] [memsz=N] [filesz=N] [flags=N] [align=N] [data=HEX] [offset=N]
//       KIND: load, note, or a number.
//   strtab [data=HEX] [size=N] [compress=zlib|zstd] [claim=N] [place=end]
//   shstrtab [data=HEX] [size=N] [compress=zlib|zstd] [claim=N] [place=end]
//       change the generated symbol or section name table: data= replaces its bytes (entries then
//       name their strings with nameoff=), the other options work as they do for a section.
//
// Sections are written in the order given after the null section, followed by .symtab,
// .symtab_shndx (when a symbol needs it), .strtab and .shstrtab.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zoa::kit {

// One relocation entry from a `reloc` line. build_object turns the symbol into a table index at
// build time: index wins over symbol, and if neither is set the entry uses symbol 0.
struct RelocPlan {
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  std::string symbol;                   // by name, when set
  std::optional<std::uint32_t> index;   // by index, when set
  std::int64_t addend = 0;
};

// One `section` line. type defaults to 1, PROGBITS. build_object fills what is left unset: link
// and info for relocation sections, and the offset from its own layout. data is written as given
// unless size pads it or compress wraps it.
struct SectionPlan {
  std::string name;
  std::uint32_t type = 1;
  std::uint64_t flags = 0;
  std::uint64_t align = 1;
  std::vector<std::uint8_t> data;
  // Only ever enlarges data, by appending zeros; a smaller value leaves data as it is. For NOBITS
  // (type 8) it becomes the header's size, since no bytes are written.
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> link;
  std::optional<std::uint32_t> info;
  std::uint64_t entsize = 0;
  std::string target;
  // "zlib" or "zstd"; any other non-empty value makes compress() throw when the object is built.
  std::string compress;
  // Replaces the decompressed size written into the compression header; by default that is the
  // data size after size= padding.
  std::optional<std::uint64_t> claim;
  // Written as the raw sh_name, and nothing is added to .shstrtab for this section.
  std::optional<std::uint32_t> name_offset;
  std::optional<std::uint64_t> offset;
  std::string share;    // an earlier section whose bytes the header points at
  bool at_end = false;  // written after the section header table
  std::vector<RelocPlan> relocs;
};

// One `symbol` line. A non-empty section takes priority over shndx; otherwise shndx is written
// raw, including the reserved values the parser stores for abs and common. bind and type are
// packed into st_info as bind<<4 | (type & 0xf).
struct SymbolPlan {
  std::string name;
  std::string section;  // section name; empty: see shndx
  std::uint16_t shndx = 0;
  // Forces shndx 0xFFFF with the real index stored in .symtab_shndx, and is the only thing that
  // makes the builder generate that section.
  bool extended = false;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t bind = 0;
  std::uint8_t type = 0;
  std::optional<std::uint32_t> name_offset;
};

// One program header. type 1 is PT_LOAD. filesz defaults to the data size, memsz to filesz, and
// offset to where build_object placed the data.
struct SegmentPlan {
  std::uint32_t type = 1;
  std::uint32_t flags = 0;
  std::uint64_t vaddr = 0;
  std::uint64_t paddr = 0;
  std::optional<std::uint64_t> memsz;
  std::optional<std::uint64_t> filesz;
  std::optional<std::uint64_t> offset;
  std::uint64_t align = 0;
  std::vector<std::uint8_t> data;
};

// Changes to a generated string table; nothing set leaves it as built.
struct StringTablePlan {
  std::optional<std::vector<std::uint8_t>> data;  // replaces the table's bytes
  std::optional<std::uint64_t> size;
  std::string compress;
  std::optional<std::uint64_t> claim;
  // Moves the table's bytes after the section header table, as place=end does for sections.
  bool at_end = false;
};

// Defaults give a 32-bit (class 1), little-endian (encoding 1) object of e_type 1, which is
// ET_REL.
struct ObjectPlan {
  std::uint8_t elf_class = 1;
  std::uint8_t encoding = 1;
  std::uint16_t machine = 0xF8;
  std::uint16_t type = 1;
  // false drops .symtab, .symtab_shndx and .strtab; .shstrtab is generated in every case.
  bool symtab = true;
  std::optional<std::uint32_t> symtab_link;  // instead of the index of .strtab
  bool extended_numbering = false;
  std::optional<std::size_t> truncate;  // cut the finished file to this many bytes
  std::optional<std::uint16_t> shentsize;
  std::optional<std::uint16_t> phentsize;
  std::vector<SectionPlan> sections;
  std::vector<SymbolPlan> symbols;
  std::vector<SegmentPlan> segments;
  StringTablePlan strtab;    // .strtab, the symbol names
  StringTablePlan shstrtab;  // .shstrtab, the section names
};

// Thrown for bad descriptions, both while parsing and while building. It derives from
// std::runtime_error, so run_text_tool's catch of std::exception reports it.
class DescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// The section type that parse_section_kind maps "crel" to. build_object treats it as a relocation
// section alongside 4 (RELA) and 9 (REL).
inline constexpr std::uint32_t kCrel = 0x40000014;

// A byte buffer with one byte order, fixed when it is constructed. put appends the low n bytes of
// v; put_at overwrites bytes that already exist, so at + n must not exceed bytes.size().
class Out {
 public:
  Out(bool little) : little_(little) {}
  std::vector<std::uint8_t> bytes;
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      // Little-endian writes the low byte first. put(0x1234, 2) gives 34 12 when little and 12 34
      // when big.
      int shift = 8 * (little_ ? i : n - 1 - i);
      bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  void put_at(std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      int shift = 8 * (little_ ? i : n - 1 - i);
      bytes[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
  }
  // Pads with zeros up to a multiple of a; a must not be zero. The callers pass 8 or max(align,
  // 1).
  void align(std::size_t a) {
    while (bytes.size() % a) bytes.push_back(0);
  }
  void append(const std::vector<std::uint8_t>& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }

 private:
  bool little_;
};

// Unsigned LEB128: seven bits per byte, lowest first, with the high bit meaning more bytes follow.
// 0 gives a single 0x00 byte; 300 gives AC 02.
inline void uleb(std::vector<std::uint8_t>& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// Signed LEB128. The right shift of a negative value keeps the sign, and the loop stops once the
// remaining value is all sign bits and matches bit 6 of the last byte.
inline void sleb(std::vector<std::uint8_t>& out, std::int64_t v) {
  for (;;) {
    std::uint8_t b = static_cast<std::uint8_t>(v & 0x7f);
    v >>= 7;
    // -1 gives the single byte 7F. 64 gives C0 00: after one byte v is 0 but bit 6 is set, and
    // stopping there would decode as negative.
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(b);
    if (done) return;
  }
}

// Compact relocations: header count << 3 | 4 (addends present) | shift 0, then per entry a first
// byte holding 3 flag bits and the low offset-delta bits, the rest of the offset delta, and the
// changed symbol, type and addend as signed deltas.
inline std::vector<std::uint8_t> encode_crel(const std::vector<std::uint64_t>& offsets,
                                             const std::vector<std::uint32_t>& symbols,
                                             const std::vector<std::uint32_t>& types,
                                             const std::vector<std::int64_t>& addends) {
  std::vector<std::uint8_t> out;
  // Example: two entries give 2<<3 | 4 = 0x14. The shift field stays 0, so offsets are stored
  // unscaled.
  uleb(out, (static_cast<std::uint64_t>(offsets.size()) << 3) | 4);
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0, type = 0;
  std::int64_t addend = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::uint64_t delta = offsets[i] - offset;
    offset = offsets[i];
    // Bit 0 means the symbol changed, bit 1 the type, bit 2 the addend, each compared with the
    // previous entry and starting from zero. A first entry with symbol 0, type 0 and addend 0
    // therefore writes no deltas.
    std::uint8_t flags = (symbols[i] != symbol ? 1 : 0) | (types[i] != type ? 2 : 0) |
                         (addends[i] != addend ? 4 : 0);
    // The low four bits of the delta go into bits 3 to 6. For delta 0x24 the first byte is
    // 0x20|flags with bit 7 set, followed by uleb(0x2).
    std::uint8_t first = static_cast<std::uint8_t>(((delta << 3) & 0x7f) | flags);
    if (delta >= 0x10) {
      out.push_back(first | 0x80);
      uleb(out, delta >> 4);
    } else {
      out.push_back(first);
    }
    // The difference is taken in unsigned 32-bit arithmetic and read back as signed, so going from
    // symbol 5 to symbol 3 writes -2.
    if (flags & 1) sleb(out, static_cast<std::int32_t>(symbols[i] - symbol));
    if (flags & 2) sleb(out, static_cast<std::int32_t>(types[i] - type));
    // Subtracting through uint64 wraps instead of overflowing signed arithmetic when the addends
    // lie far apart.
    if (flags & 4) sleb(out, static_cast<std::int64_t>(static_cast<std::uint64_t>(addends[i]) - static_cast<std::uint64_t>(addend)));
    symbol = symbols[i];
    type = types[i];
    addend = addends[i];
  }
  return out;
}

// zlib runs compress2 at level 6 and zstd runs at level 3. The buffer is sized to the library's
// bound and then shrunk to the real output. Failures and unknown names throw DescriptionError.
inline std::vector<std::uint8_t> compress(const std::string& how, const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  if (how == "zlib") {
    uLongf n = compressBound(static_cast<uLong>(in.size()));
    out.resize(n);
    if (compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK) {
      throw DescriptionError("zlib compression failed");
    }
    out.resize(n);
  } else if (how == "zstd") {
    out.resize(ZSTD_compressBound(in.size()));
    std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
    if (ZSTD_isError(n)) throw DescriptionError("zstd compression failed");
    out.resize(n);
  } else {
    throw DescriptionError("unknown compression " + how);
  }
  return out;
}

// Starts with one NUL byte, so offset 0 reads as the empty name. add never reuses an entry:
// add("a") returns 1, then add("bc") returns 3, and adding the same string twice gives two
// offsets.
struct StringTable {
  std::vector<std::uint8_t> bytes{0};
  std::uint32_t add(const std::string& s) {
    if (s.empty()) return 0;
    auto at = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
    return at;
  }
};

// One section header held as host values, written out per class after layout. Entry 0 stays all
// zero except under extended numbering.
struct Header {
  std::uint32_t name = 0, type = 0, link = 0, info = 0;
  std::uint64_t flags = 0, addr = 0, offset = 0, size = 0, align = 0, entsize = 0;
};

}  // namespace detail

// Builds the file front to back. It reserves zeroed room for the ELF header and the program
// headers, then writes segment bytes, section bytes, the section header table and the place=end
// bytes. The program headers and the ELF header are filled in last, because shoff and the offsets
// are known only then.
inline std::vector<std::uint8_t> build_object(const ObjectPlan& plan) {
  using namespace detail;
  // Any class other than 2 gets the 32-bit layout, while e_ident still records the raw value.
  const bool is64 = plan.elf_class == 2;
  const bool little = plan.encoding != 2;
  const int word = is64 ? 8 : 4;
  Out out(little);

  // Final section list: user sections, then the generated tables.
  std::vector<SectionPlan> sections = plan.sections;
  // The generated tables start empty; their data, link, info and entsize are filled in below.
  auto table = [](std::string name, std::uint32_t type, std::uint64_t align) {
    SectionPlan s;
    s.name = std::move(name);
    s.type = type;
    s.align = align;
    return s;
  };
  // Only the extended flag asks for .symtab_shndx; symbols whose section index is 0xFF00 or above
  // do not.
  bool need_shndx = false;
  for (const auto& s : plan.symbols) need_shndx = need_shndx || s.extended;
  std::size_t symtab_index = 0, shndx_index = 0, strtab_index = 0;
  if (plan.symtab) {
    // Indexes are 1-based positions in the header table, because header 0 is the null section.
    // symtab_index, shndx_index and strtab_index stay 0 with `symtab none`.
    symtab_index = sections.size() + 1;
    sections.push_back(table(".symtab", 2, static_cast<std::uint64_t>(word)));
    if (need_shndx) {
      shndx_index = sections.size() + 1;
      sections.push_back(table(".symtab_shndx", 18, 4));
    }
    strtab_index = sections.size() + 1;
    sections.push_back(table(".strtab", 3, 1));
  }
  const std::size_t shstrtab_index = sections.size() + 1;
  sections.push_back(table(".shstrtab", 3, 1));
  // Includes the null section at index 0.
  const std::size_t count = sections.size() + 1;

  // The first match wins, so an earlier user section named like a generated table hides that
  // table. The index is 1-based, and an unknown name throws.
  auto section_index = [&](const std::string& name) -> std::size_t {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].name == name) return i + 1;
    }
    throw DescriptionError("no section named " + name);
  };
  // 1-based, because entry 0 of the symbol table is the null symbol. Duplicate names resolve to
  // the first.
  auto symbol_index = [&](const std::string& name) -> std::uint32_t {
    for (std::size_t i = 0; i < plan.symbols.size(); ++i) {
      if (plan.symbols[i].name == name) return static_cast<std::uint32_t>(i + 1);
    }
    throw DescriptionError("no symbol named " + name);
  };

  // Symbol and string tables.
  StringTable strtab, shstrtab;
  std::vector<std::uint8_t> symtab_bytes, shndx_bytes;
  if (plan.symtab) {
    // xs gets one 4-byte extended index per symbol, null symbol included, so it stays parallel to
    // sym.
    Out sym(little), xs(little);
    // Elf64_Sym order is name, info, other, shndx, value, size (24 bytes). Elf32_Sym order is
    // name, value, size, info, other, shndx (16 bytes).
    auto emit = [&](std::uint32_t name, std::uint64_t value, std::uint64_t size, std::uint8_t info,
                    std::uint16_t shndx) {
      if (is64) {
        sym.put(name, 4);
        sym.put(info, 1);
        sym.put(0, 1);
        sym.put(shndx, 2);
        sym.put(value, 8);
        sym.put(size, 8);
      } else {
        sym.put(name, 4);
        sym.put(value, 4);
        sym.put(size, 4);
        sym.put(info, 1);
        sym.put(0, 1);
        sym.put(shndx, 2);
      }
    };
    // The symbol table must begin with an all-zero null entry.
    emit(0, 0, 0, 0, 0);
    xs.put(0, 4);
    std::uint32_t first_global = 0;
    for (std::size_t i = 0; i < plan.symbols.size(); ++i) {
      const auto& s = plan.symbols[i];
      // nameoff= writes a raw offset and adds nothing to .strtab for this symbol.
      std::uint32_t name = s.name_offset ? *s.name_offset : strtab.add(s.name);
      std::uint16_t shndx = s.shndx;
      std::uint32_t xindex = 0;
      if (!s.section.empty()) {
        std::size_t idx = section_index(s.section);
        // Indexes from 0xFF00 up fall in the reserved range, so they go through the extended table
        // with shndx 0xFFFF.
        if (s.extended || idx >= 0xFF00) {
          shndx = 0xFFFF;
          xindex = static_cast<std::uint32_t>(idx);
        } else {
          shndx = static_cast<std::uint16_t>(idx);
        }
      } else if (s.extended) {
        shndx = 0xFFFF;
        xindex = s.shndx;
      }
      emit(name, s.value, s.size, static_cast<std::uint8_t>((s.bind << 4) | (s.type & 0xf)), shndx);
      xs.put(xindex, 4);
      // sh_info gets the 1-based index of the first non-local symbol. For local, global, local it
      // is 2; with no global symbols it is symbols.size() + 1, one past the last.
      if (first_global == 0 && s.bind != 0) first_global = static_cast<std::uint32_t>(i + 1);
    }
    symtab_bytes = std::move(sym.bytes);
    shndx_bytes = std::move(xs.bytes);
    auto& t = sections[symtab_index - 1];
    t.data = symtab_bytes;
    // Defaults to the generated .strtab's index unless `symtab link=N` overrides it.
    t.link = plan.symtab_link.value_or(static_cast<std::uint32_t>(strtab_index));
    t.info = first_global != 0 ? first_global : static_cast<std::uint32_t>(plan.symbols.size() + 1);
    t.entsize = is64 ? 24 : 16;
    if (need_shndx) {
      auto& x = sections[shndx_index - 1];
      x.data = shndx_bytes;
      x.link = static_cast<std::uint32_t>(symtab_index);
      x.entsize = 4;
    }
  }

  // Relocation section contents.
  for (auto& s : sections) {
    // Only REL (9), RELA (4) and CREL sections are handled here.
    if (s.type != 9 && s.type != 4 && s.type != kCrel) continue;
    // An explicit info= wins over target=; with neither, info stays unset and the header gets 0.
    if (!s.info && !s.target.empty()) s.info = static_cast<std::uint32_t>(section_index(s.target));
    // Defaults to the symbol table's index, which is 0 under `symtab none`.
    if (!s.link) s.link = static_cast<std::uint32_t>(symtab_index);
    // The raw bytes are kept, but the info and link defaults above still apply. A relocation
    // section with neither lines nor data is encoded empty below; for CREL that is the single
    // header byte 0x04.
    if (s.relocs.empty() && !s.data.empty()) continue;  // raw entries given as data=
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> syms, types;
    std::vector<std::int64_t> addends;
    for (const auto& r : s.relocs) {
      offsets.push_back(r.offset);
      syms.push_back(r.index ? *r.index : r.symbol.empty() ? 0 : symbol_index(r.symbol));
      types.push_back(r.type);
      addends.push_back(r.addend);
    }
    if (s.type == kCrel) {
      s.data = encode_crel(offsets, syms, types, addends);
      continue;
    }
    Out rel(little);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (is64) {
        rel.put(offsets[i], 8);
        // r_info packs the symbol above the type: sym<<32 | type on 64-bit, sym<<8 | (type & 0xff)
        // on 32-bit.
        rel.put((static_cast<std::uint64_t>(syms[i]) << 32) | types[i], 8);
        if (s.type == 4) rel.put(static_cast<std::uint64_t>(addends[i]), 8);
      } else {
        rel.put(offsets[i], 4);
        rel.put((static_cast<std::uint64_t>(syms[i]) << 8) | (types[i] & 0xff), 4);
        if (s.type == 4) rel.put(static_cast<std::uint64_t>(addends[i]), 4);
      }
    }
    s.data = std::move(rel.bytes);
    // Default entry sizes are REL 16 and RELA 24 on 64-bit, 8 and 12 on 32-bit. CREL left the loop
    // earlier, so it keeps its given entsize.
    if (s.entsize == 0) s.entsize = static_cast<std::uint64_t>((s.type == 4 ? 3 : 2) * word);
  }

  // Names are added before the tables are copied into their sections, so .shstrtab holds every
  // name, its own included. Reordering these steps would leave names out of the written table.
  std::vector<std::uint32_t> name_offsets;
  for (const auto& s : sections) {
    // The generated name table always adds its own name.
    if (&s == &sections[shstrtab_index - 1]) {
      name_offsets.push_back(shstrtab.add(s.name));
      continue;
    }
    name_offsets.push_back(s.name_offset ? *s.name_offset : shstrtab.add(s.name));
  }
  // .strtab is complete by now, since the symbol loop added every name.
  if (strtab_index) sections[strtab_index - 1].data = strtab.bytes;
  sections[shstrtab_index - 1].data = shstrtab.bytes;
  // The recorded name offsets still refer to the generated table, so a data= replacement only
  // matches entries that carry nameoff=.
  auto change_table = [&](std::size_t index, const StringTablePlan& change) {
    SectionPlan& s = sections[index - 1];
    if (change.data) s.data = *change.data;
    s.size = change.size;
    s.compress = change.compress;
    s.claim = change.claim;
    s.at_end = change.at_end;
  };
  if (strtab_index) change_table(strtab_index, plan.strtab);
  change_table(shstrtab_index, plan.shstrtab);

  // File header, patched at the end.
  const std::size_t ehsize = is64 ? 64 : 52;
  const std::size_t phentsize = is64 ? 56 : 32;
  const std::size_t shentsize = is64 ? 64 : 40;
  // Zeroed room for the ELF header and one program header slot per segment, both filled by put_at
  // at the end.
  out.bytes.assign(ehsize, 0);
  out.bytes.resize(ehsize + phentsize * plan.segments.size(), 0);

  std::vector<std::uint64_t> segment_offsets;
  for (const auto& seg : plan.segments) {
    // Each segment's bytes start on an 8-byte boundary after the header area.
    out.align(8);
    segment_offsets.push_back(out.bytes.size());
    out.append(seg.data);
  }

  std::vector<Header> headers(count);
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> trailing;  // place=end: index, bytes
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    Header& h = headers[i + 1];
    h.name = name_offsets[i];
    h.type = s.type;
    h.flags = s.flags;
    h.align = s.align;
    h.link = s.link.value_or(0);
    h.info = s.info.value_or(0);
    h.entsize = s.entsize;
    std::vector<std::uint8_t> data = s.data;
    // Pads only; a smaller size= leaves data untouched, and NOBITS is excluded because it writes
    // no bytes.
    if (s.size && s.type != 8 && *s.size > data.size()) data.resize(*s.size, 0);
    if (!s.compress.empty()) {
      // Compression runs after padding, so the default claim counts the padding bytes.
      std::vector<std::uint8_t> packed = compress(s.compress, data);
      Out chdr(little);
      std::uint64_t claimed = s.claim ? *s.claim : data.size();
      std::uint32_t kind = s.compress == "zlib" ? 1 : 2;
      // Elf64_Chdr is type, reserved, size, addralign (24 bytes); Elf32_Chdr is type, size,
      // addralign (12 bytes). Type 1 is zlib and 2 is zstd, and 0x800 sets SHF_COMPRESSED.
      if (is64) {
        chdr.put(kind, 4);
        chdr.put(0, 4);
        chdr.put(claimed, 8);
        chdr.put(s.align, 8);
      } else {
        chdr.put(kind, 4);
        chdr.put(claimed, 4);
        chdr.put(s.align, 4);
      }
      chdr.append(packed);
      data = std::move(chdr.bytes);
      h.flags |= 0x800;
    }
    // shared is 1-based and i is 0-based, so shared > i rejects both the section itself and later
    // ones. Only earlier headers already have an offset and size, and the sharing section's own
    // bytes are never written.
    if (!s.share.empty()) {
      const std::size_t shared = section_index(s.share);
      if (shared > i) throw DescriptionError("section " + s.name + " shares a later section's bytes");
      h.offset = headers[shared].offset;
      h.size = headers[shared].size;
    } else if (s.at_end && s.type != 8) {
      h.size = data.size();
      trailing.emplace_back(i + 1, std::move(data));
    } else {
      // Every placed section is aligned to 8 whatever its sh_addralign is.
      out.align(8);
      h.offset = out.bytes.size();
      // NOBITS gets a file offset but takes no bytes; its size comes from size= or is 0.
      if (s.type == 8) {
        h.size = s.size.value_or(0);
      } else {
        out.append(data);
        h.size = data.size();
      }
    }
    // offset= changes only the header; the bytes stay where they were placed.
    if (s.offset) h.offset = *s.offset;
  }
  out.align(8);
  const std::uint64_t shoff = out.bytes.size();
  // Each header written below takes exactly 64 or 40 bytes, so this is where the trailing bytes
  // start; plan.shentsize changes only e_shentsize. Example: shoff 0x100, five 64-bit headers give
  // 0x240; align 16 keeps 0x240, 3 bytes reach 0x243, and the next align 8 moves to 0x248.
  std::uint64_t after_headers = shoff + count * shentsize;
  for (const auto& [index, data] : trailing) {
    const std::uint64_t align = std::max<std::uint64_t>(headers[index].align, 1);
    after_headers = (after_headers + align - 1) / align * align;
    // With offset= the header keeps the given value, but the bytes still go at the computed place.
    if (!sections[index - 1].offset) headers[index].offset = after_headers;
    after_headers += data.size();
  }
  // The real section count goes into section 0's sh_size and the name table index into its
  // sh_link; the ELF header then gets 0 and 0xFFFF.
  if (plan.extended_numbering) {
    headers[0].size = count;
    headers[0].link = static_cast<std::uint32_t>(shstrtab_index);
  }
  // The field order is the same for both classes; only the word width differs.
  for (const Header& h : headers) {
    out.put(h.name, 4);
    out.put(h.type, 4);
    out.put(h.flags, word);
    out.put(h.addr, word);
    out.put(h.offset, word);
    out.put(h.size, word);
    out.put(h.link, 4);
    out.put(h.info, 4);
    out.put(h.align, word);
    out.put(h.entsize, word);
  }
  // Repeats the first loop's alignment, so the bytes land exactly at the offsets already written
  // into the headers.
  for (const auto& [index, data] : trailing) {
    out.align(static_cast<std::size_t>(std::max<std::uint64_t>(headers[index].align, 1)));
    out.append(data);
  }

  // Program headers.
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const auto& seg = plan.segments[i];
    std::size_t at = ehsize + i * phentsize;
    std::uint64_t off = seg.offset ? *seg.offset : segment_offsets[i];
    std::uint64_t filesz = seg.filesz ? *seg.filesz : seg.data.size();
    std::uint64_t memsz = seg.memsz ? *seg.memsz : filesz;
    // p_flags is the second field of Elf64_Phdr but the seventh of Elf32_Phdr, so the two layouts
    // differ beyond their widths.
    if (is64) {
      out.put_at(at, seg.type, 4);
      out.put_at(at + 4, seg.flags, 4);
      out.put_at(at + 8, off, 8);
      out.put_at(at + 16, seg.vaddr, 8);
      out.put_at(at + 24, seg.paddr, 8);
      out.put_at(at + 32, filesz, 8);
      out.put_at(at + 40, memsz, 8);
      out.put_at(at + 48, seg.align, 8);
    } else {
      out.put_at(at, seg.type, 4);
      out.put_at(at + 4, off, 4);
      out.put_at(at + 8, seg.vaddr, 4);
      out.put_at(at + 12, seg.paddr, 4);
      out.put_at(at + 16, filesz, 4);
      out.put_at(at + 20, memsz, 4);
      out.put_at(at + 24, seg.flags, 4);
      out.put_at(at + 28, seg.align, 4);
    }
  }

  // ELF header.
  const std::uint8_t ident[16] = {0x7f, 'E', 'L', 'F', plan.elf_class, plan.encoding, 1};
  // e_ident is the magic, the raw class and encoding, version 1, and zeros for the rest.
  std::copy(ident, ident + 16, out.bytes.begin());
  std::size_t at = 16;
  // Writes consecutive fields whose widths depend on the class, advancing at by each width, so the
  // 32-bit and 64-bit layouts follow from word alone.
  auto field = [&](std::uint64_t v, int n) {
    out.put_at(at, v, n);
    at += static_cast<std::size_t>(n);
  };
  field(plan.type, 2);
  field(plan.machine, 2);
  field(1, 4);
  field(0, word);  // entry
  // e_phoff points right after the ELF header, where the slots were reserved; it is 0 without
  // segments.
  field(plan.segments.empty() ? 0 : ehsize, word);
  field(shoff, word);
  field(0, 4);
  field(ehsize, 2);
  // An explicit phentsize applies even when there are no segments.
  field(plan.phentsize ? *plan.phentsize : plan.segments.empty() ? 0 : phentsize, 2);
  field(plan.segments.size(), 2);
  field(plan.shentsize.value_or(shentsize), 2);
  field(plan.extended_numbering ? 0 : count, 2);
  field(plan.extended_numbering ? 0xFFFF : shstrtab_index, 2);
  // Only shrinks; a larger value leaves the file as built.
  if (plan.truncate && *plan.truncate < out.bytes.size()) out.bytes.resize(*plan.truncate);
  return out.bytes;
}

// ---- Text description ----

namespace detail {

// Takes an optional '-', then decimal or 0x-hex digits. Negative values come back in two's
// complement, so "-8" gives 0xFFFFFFFFFFFFFFF8, and casting back to int64 restores -8. The
// first-digit check rejects leading space and '+', which stoull alone would accept.
inline std::uint64_t parse_number(const std::string& text, std::size_t line) {
  try {
    std::size_t used = 0;
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    if (digits.empty() || !std::isxdigit(static_cast<unsigned char>(digits[hex ? 2 : 0]))) {
      throw std::invalid_argument(text);
    }
    std::uint64_t v = std::stoull(digits, &used, hex ? 16 : 10);
    // Trailing text is rejected: "12k" stops after 2 of 3 characters. Both std::invalid_argument
    // and std::out_of_range derive from std::logic_error, so both become a DescriptionError
    // carrying the line.
    if (used != digits.size()) throw std::invalid_argument(text);
    return negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(v)) : v;
  } catch (const std::logic_error&) {
    throw DescriptionError("line " + std::to_string(line) + ": bad number '" + text + "'");
  }
}

// A token that is exactly "" means the empty name. Each \xNN becomes one byte; a backslash not
// followed by x and two characters stays literal, and non-hex digits there throw.
inline std::string parse_name(const std::string& token, std::size_t line) {
  if (token == "\"\"") return "";
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '\\' && i + 3 < token.size() && token[i + 1] == 'x') {
      out.push_back(static_cast<char>(parse_number("0x" + token.substr(i + 2, 2), line)));
      i += 3;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// Underscores are ignored, so "de_ad_be_ef" gives four bytes; an odd digit count is rejected. Each
// pair goes through parse_number, so non-hex characters throw. An empty value gives no bytes.
inline std::vector<std::uint8_t> parse_hex(const std::string& text, std::size_t line) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.size() % 2) throw DescriptionError("line " + std::to_string(line) + ": odd number of hex digits");
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(parse_number("0x" + digits.substr(i, 2), line)));
  }
  return out;
}

// Text starting with a digit is a number, 0x form included. Letters map to ELF SHF bits: "aw"
// gives 0x3. '-' adds nothing, so "-" alone means no flags.
inline std::uint64_t parse_flags(const std::string& text, std::size_t line) {
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return parse_number(text, line);
  std::uint64_t flags = 0;
  for (char c : text) {
    switch (c) {
      case 'w': flags |= 0x1; break;
      case 'a': flags |= 0x2; break;
      case 'x': flags |= 0x4; break;
      case 'M': flags |= 0x10; break;
      case 'S': flags |= 0x20; break;
      case 'T': flags |= 0x400; break;
      case '-': break;
      default: throw DescriptionError("line " + std::to_string(line) + ": unknown section flag '" + c + "'");
    }
  }
  return flags;
}

// Known names map to their ELF section types; anything else must be a number.
inline std::uint32_t parse_section_kind(const std::string& text, std::size_t line) {
  static const std::map<std::string, std::uint32_t> kinds = {
      {"null", 0}, {"progbits", 1}, {"symtab", 2}, {"strtab", 3}, {"rela", 4}, {"note", 7},
      {"nobits", 8}, {"rel", 9}, {"crel", kCrel}};
  if (auto it = kinds.find(text); it != kinds.end()) return it->second;
  return static_cast<std::uint32_t>(parse_number(text, line));
}

}  // namespace detail

// Reads line by line; the first token is the directive and the rest splits into positional words
// and key=value options. Each branch consumes the options it knows through take or num, and
// anything left over is reported afterwards. Errors name the 1-based line.
inline ObjectPlan parse_description(std::string_view text) {
  using namespace detail;
  ObjectPlan plan;
  std::istringstream in{std::string(text)};
  std::string raw;
  std::size_t line = 0;
  // Set by every section line, to the new index for rel, rela or crel and cleared otherwise. Other
  // directives leave it alone, so reloc lines attach to the most recent section line.
  std::optional<std::size_t> last_relocations;  // index into plan.sections
  while (std::getline(in, raw)) {
    ++line;
    std::vector<std::string> tokens;
    {
      std::istringstream words(raw);
      std::string w;
      while (words >> w) {
        // '#' ends the line only at the start of a token; "a#b" is kept whole.
        if (w[0] == '#') break;
        tokens.push_back(w);
      }
    }
    if (tokens.empty()) continue;
    const std::string& op = tokens[0];
    auto fail = [&](const std::string& what) -> DescriptionError {
      return DescriptionError("line " + std::to_string(line) + ": " + what);
    };
    // key=value options after the positional words.
    std::map<std::string, std::string> opts;
    std::vector<std::string> words;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      auto eq = tokens[i].find('=');
      if (eq == std::string::npos || tokens[i] == "\"\"") {
        words.push_back(tokens[i]);
      } else {
        // Splits at the first '=', so a value may itself contain '='. A repeated key keeps its
        // last value.
        opts[tokens[i].substr(0, eq)] = tokens[i].substr(eq + 1);
      }
    }
    // Removing each consumed option is what lets leftover options be detected as unknown.
    auto take = [&](const std::string& key) -> std::optional<std::string> {
      auto it = opts.find(key);
      if (it == opts.end()) return std::nullopt;
      std::string v = it->second;
      opts.erase(it);
      return v;
    };
    auto num = [&](const std::string& key) -> std::optional<std::uint64_t> {
      auto v = take(key);
      if (!v) return std::nullopt;
      return parse_number(*v, line);
    };
    // Accepts only place=end; returns whether place= was given.
    auto placed_at_end = [&](const std::optional<std::string>& place) {
      if (place && *place != "end") throw fail("expected 'place=end'");
      return place.has_value();
    };
    auto need_words = [&](std::size_t n) {
      if (words.size() != n) throw fail("'" + op + "' takes " + std::to_string(n) + " word(s)");
    };

    if (op == "class") {
      need_words(1);
      plan.elf_class = words[0] == "64" ? 2 : words[0] == "32" ? 1 : static_cast<std::uint8_t>(parse_number(words[0], line));
    } else if (op == "encoding") {
      need_words(1);
      plan.encoding = words[0] == "big" ? 2 : words[0] == "little" ? 1 : static_cast<std::uint8_t>(parse_number(words[0], line));
    } else if (op == "machine") {
      need_words(1);
      plan.machine = static_cast<std::uint16_t>(parse_number(words[0], line));
    } else if (op == "type") {
      need_words(1);
      plan.type = static_cast<std::uint16_t>(parse_number(words[0], line));
    } else if (op == "symtab") {
      // The link= form takes no word; otherwise the single word must be "none".
      if (auto v = num("link")) {
        need_words(0);
        plan.symtab_link = static_cast<std::uint32_t>(*v);
      } else {
        need_words(1);
        if (words[0] != "none") throw fail("expected 'symtab none' or 'symtab link=N'");
        plan.symtab = false;
      }
    } else if (op == "truncate") {
      need_words(1);
      plan.truncate = static_cast<std::size_t>(parse_number(words[0], line));
    } else if (op == "shentsize" || op == "phentsize") {
      need_words(1);
      (op == "shentsize" ? plan.shentsize : plan.phentsize) = static_cast<std::uint16_t>(parse_number(words[0], line));
    } else if (op == "strtab" || op == "shstrtab") {
      need_words(0);
      StringTablePlan& change = op == "strtab" ? plan.strtab : plan.shstrtab;
      if (auto v = take("data")) change.data = parse_hex(*v, line);
      if (auto v = num("size")) change.size = *v;
      if (auto v = take("compress")) change.compress = *v;
      if (auto v = num("claim")) change.claim = *v;
      change.at_end = placed_at_end(take("place"));
    } else if (op == "extended-numbering") {
      need_words(0);
      plan.extended_numbering = true;
    } else if (op == "section") {
      need_words(2);
      SectionPlan s;
      s.name = parse_name(words[0], line);
      s.type = parse_section_kind(words[1], line);
      if (auto v = take("flags")) s.flags = parse_flags(*v, line);
      if (auto v = num("align")) s.align = *v;
      if (auto v = take("data")) s.data = parse_hex(*v, line);
      if (auto v = num("size")) s.size = *v;
      if (auto v = num("link")) s.link = static_cast<std::uint32_t>(*v);
      if (auto v = num("info")) s.info = static_cast<std::uint32_t>(*v);
      if (auto v = num("entsize")) s.entsize = *v;
      if (auto v = take("target")) s.target = parse_name(*v, line);
      if (auto v = take("compress")) s.compress = *v;
      if (auto v = num("claim")) s.claim = *v;
      if (auto v = num("nameoff")) s.name_offset = static_cast<std::uint32_t>(*v);
      if (auto v = num("offset")) s.offset = *v;
      if (auto v = take("share")) s.share = parse_name(*v, line);
      s.at_end = placed_at_end(take("place"));
      plan.sections.push_back(std::move(s));
      const auto t = plan.sections.back().type;
      last_relocations = (t == 4 || t == 9 || t == kCrel) ? std::optional(plan.sections.size() - 1) : std::nullopt;
    } else if (op == "reloc") {
      need_words(0);
      // Only a preceding rel, rela or crel section line makes reloc valid.
      if (!last_relocations) throw fail("'reloc' must follow a rel, rela or crel section");
      RelocPlan r;
      if (auto v = num("offset")) r.offset = *v;
      if (auto v = num("type")) r.type = static_cast<std::uint32_t>(*v);
      if (auto v = take("symbol")) {
        // "#N" stores a raw symbol index; a name is resolved to an index when the object is built.
        if (!v->empty() && (*v)[0] == '#') {
          r.index = static_cast<std::uint32_t>(parse_number(v->substr(1), line));
        } else {
          r.symbol = parse_name(*v, line);
        }
      }
      // Negative addends arrive in two's complement from parse_number and turn back into signed
      // values here.
      if (auto v = num("addend")) r.addend = static_cast<std::int64_t>(*v);
      plan.sections[*last_relocations].relocs.push_back(std::move(r));
    } else if (op == "symbol") {
      SymbolPlan s;
      // "extended" is removed before counting words, so it may appear anywhere on the line.
      if (auto it = std::find(words.begin(), words.end(), "extended"); it != words.end()) {
        s.extended = true;
        words.erase(it);
      }
      need_words(1);
      s.name = parse_name(words[0], line);
      if (auto v = take("section")) {
        if (*v == "undef") {
          s.shndx = 0;
        } else if (*v == "abs") {
          // 0xFFF1 and 0xFFF2 are ELF's SHN_ABS and SHN_COMMON.
          s.shndx = 0xFFF1;
        } else if (*v == "common") {
          s.shndx = 0xFFF2;
        } else {
          s.section = parse_name(*v, line);
        }
      }
      // Read after section=, so it replaces the reserved values; a named section still wins at
      // build time.
      if (auto v = num("shndx")) s.shndx = static_cast<std::uint16_t>(*v);
      if (auto v = num("value")) s.value = *v;
      if (auto v = num("size")) s.size = *v;
      if (auto v = take("bind")) {
        s.bind = *v == "local" ? 0 : *v == "global" ? 1 : *v == "weak" ? 2 : static_cast<std::uint8_t>(parse_number(*v, line));
      }
      if (auto v = take("type")) {
        static const std::map<std::string, std::uint8_t> types = {
            {"notype", 0}, {"object", 1}, {"func", 2}, {"section", 3}, {"file", 4}, {"common", 5}, {"tls", 6}};
        auto it = types.find(*v);
        s.type = it != types.end() ? it->second : static_cast<std::uint8_t>(parse_number(*v, line));
      }
      if (auto v = num("nameoff")) s.name_offset = static_cast<std::uint32_t>(*v);
      plan.symbols.push_back(std::move(s));
    } else if (op == "segment") {
      need_words(1);
      SegmentPlan s;
      // load is PT_LOAD (1) and note is PT_NOTE (4).
      s.type = words[0] == "load" ? 1 : words[0] == "note" ? 4 : static_cast<std::uint32_t>(parse_number(words[0], line));
      if (auto v = num("vaddr")) s.vaddr = *v;
      if (auto v = num("paddr")) s.paddr = *v;
      if (auto v = num("memsz")) s.memsz = *v;
      if (auto v = num("filesz")) s.filesz = *v;
      if (auto v = num("flags")) s.flags = static_cast<std::uint32_t>(*v);
      if (auto v = num("align")) s.align = *v;
      if (auto v = num("offset")) s.offset = *v;
      if (auto v = take("data")) s.data = parse_hex(*v, line);
      plan.segments.push_back(std::move(s));
    } else {
      throw fail("unknown directive '" + op + "'");
    }
    // Checked after the directive, so each directive rejects any option it did not consume.
    if (!opts.empty()) throw fail("unknown option '" + opts.begin()->first + "'");
  }
  return plan;
}

// Parses and builds in one call. Bad descriptions and failed compression throw DescriptionError.
inline std::vector<std::uint8_t> build_from_text(std::string_view text) {
  return build_object(parse_description(text));
}

}  // namespace zoa::kit
