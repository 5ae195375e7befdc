#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "zoa/support/checked.h"
#include "zoa/support/elf.h"
#include "zoa/support/file.h"

namespace zoa::elf {
namespace {

ReaderError libelf_error(std::string_view what) {
  const char* detail = elf_errmsg(-1);
  return ReaderError{fmt::format("{}: {}", what, detail != nullptr ? detail : "unknown error")};
}

class ElfHandle {
 public:
  explicit ElfHandle(Elf* elf) : elf_(elf) {}
  ~ElfHandle() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_;
};

bool libelf_ready() {
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  return ready;
}

bool is_relocation_type(std::uint32_t type) {
  return type == kSectionRel || type == kSectionRela || type == kSectionCrel;
}

std::uint32_t read_u32(const std::uint8_t* p, bool little) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[little ? i : 3 - i]) << (8 * i);
  return v;
}

std::uint64_t read_u64(const std::uint8_t* p, bool little) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[little ? i : 7 - i]) << (8 * i);
  return v;
}

}  // namespace

// Turns libelf's view of the file into the reader's records; libelf is released when it is done.
struct ReaderBuilder {
  // A string table that names are read from, looked at once, on its first name: a name then costs
  // only its own bytes, wherever the table's zero bytes lie.
  struct StringTable {
    // The table's bytes when it is stored compressed. They go when the file has been read: the
    // names read from them are copied out, each offset once.
    std::vector<std::uint8_t> inflated;
    std::map<std::size_t, std::string_view> copied;  // by offset, into the reader's inflated_names_
    std::span<const std::uint8_t> bytes;
    // One past the table's last zero byte; a name that starts there or beyond has no end. 0 when
    // no name can be read from the table at all.
    std::size_t terminated = 0;
  };

  // A relocation section whose entries are read, with its entry count: every table is found and
  // counted before any entry is decoded, so that each section's relocation list is given its whole
  // size at once however many tables it is spread over.
  struct RelocationTable {
    const Section* section = nullptr;
    Elf_Data* data = nullptr;                 // REL and RELA
    std::span<const std::uint8_t> compact{};  // compact relocations
    std::size_t count = 0;
  };

  Reader reader;
  ReadBudget* budget = nullptr;
  Elf* elf = nullptr;
  std::size_t section_count = 0;  // including the null section
  std::size_t symtab_index = 0;   // 0: no static symbol table
  std::map<std::size_t, StringTable> string_tables;  // by section index; nodes stay where they are

  ReadResult<void> count_relocations(std::uint64_t entries) {
    budget->relocations += entries;
    if (budget->relocations > kMaxRelocations) {
      return std::unexpected(
          ReaderError{fmt::format("relocation sections hold more than {} entries together", kMaxRelocations)});
    }
    return {};
  }

  // Only a STRTAB section that lies in the file holds names. A compressed one is inflated through
  // the same bounded path as section contents, and failing that, the file cannot be read.
  ReadResult<StringTable*> string_table(std::size_t index) {
    auto [it, added] = string_tables.try_emplace(index);
    StringTable& table = it->second;
    if (!added || index == 0 || index >= section_count) return &table;
    const Section& section = reader.sections_[index - 1];
    if (section.type != kSectionStrtab) return &table;
    if (section.flags & kFlagCompressed) {
      auto inflated = reader.contents(section);
      if (!inflated) return std::unexpected(inflated.error());
      table.inflated = std::move(*inflated);
      table.bytes = table.inflated;
    } else {
      const auto& image = *reader.image_;
      auto end = checked_add<std::uint64_t>(section.file_offset, section.size);
      if (!end || *end > image.size()) return &table;
      table.bytes = std::span(image).subspan(static_cast<std::size_t>(section.file_offset),
                                             static_cast<std::size_t>(section.size));
    }
    const auto last_zero = std::find(table.bytes.rbegin(), table.bytes.rend(), 0);
    table.terminated = static_cast<std::size_t>(table.bytes.rend() - last_zero);
    return &table;
  }

  // The name at `offset` of string table `table`; absent when it cannot be read or is not UTF-8.
  // Every name read counts against the budget, however many entries name the same string.
  ReadResult<std::optional<std::string_view>> read_name(std::size_t table, std::size_t offset) {
    auto strings = string_table(table);
    if (!strings) return std::unexpected(strings.error());
    StringTable& t = **strings;
    if (offset >= t.terminated) return std::nullopt;
    const std::uint8_t* begin = t.bytes.data() + offset;
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, t.terminated - offset));
    const std::string_view view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    budget->name_bytes += view.size();
    if (budget->name_bytes > kMaxNameBytes) {
      return std::unexpected(
          ReaderError{fmt::format("section and symbol names exceed the limit of {} bytes", kMaxNameBytes)});
    }
    if (!is_valid_utf8(view)) return std::nullopt;
    if (t.inflated.empty()) return view;
    auto [copy, added] = t.copied.try_emplace(offset);
    if (added) copy->second = reader.inflated_names_.emplace_back(view);
    return copy->second;
  }

  ReadResult<void> read_sections() {
    if (elf_getshdrnum(elf, &section_count) != 0) return std::unexpected(libelf_error("cannot read the section count"));
    GElf_Ehdr ehdr;
    if (gelf_getehdr(elf, &ehdr) == nullptr) return std::unexpected(libelf_error("cannot read the ELF header"));
    auto table = checked_mul<std::uint64_t>(section_count, ehdr.e_shentsize);
    auto end = table ? checked_add<std::uint64_t>(ehdr.e_shoff, *table) : std::nullopt;
    if (section_count > 0 && (!end || *end > reader.image_->size())) {
      return std::unexpected(ReaderError{"section header table lies outside the file"});
    }
    // libelf's own lookup of an extended index reads section 0 from the file descriptor when the
    // file is not in the host's byte order, and a file in memory has none; section 0's header, read
    // like any other, holds the same value.
    std::size_t names = ehdr.e_shstrndx;
    if (names == SHN_XINDEX) {
      Elf_Scn* first = elf_getscn(elf, 0);
      GElf_Shdr zero;
      if (first == nullptr || gelf_getshdr(first, &zero) == nullptr) {
        return std::unexpected(libelf_error("cannot read the section name table index"));
      }
      names = zero.sh_link;
    }
    if (names >= section_count) names = 0;
    reader.sections_.reserve(section_count > 0 ? section_count - 1 : 0);
    // Names are read once every header is known, the name table's own among them.
    std::vector<std::uint32_t> name_offsets;
    name_offsets.reserve(reader.sections_.capacity());
    for (std::size_t i = 1; i < section_count; ++i) {
      Elf_Scn* scn = elf_getscn(elf, i);
      GElf_Shdr shdr;
      if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("cannot read section header {}", i)));
      }
      name_offsets.push_back(shdr.sh_name);
      Section s;
      s.index = i;
      s.type = shdr.sh_type;
      s.flags = shdr.sh_flags;
      s.address = shdr.sh_addr;
      s.file_offset = shdr.sh_offset;
      s.size = shdr.sh_size;
      s.alignment = shdr.sh_addralign;
      s.link = shdr.sh_link;
      s.info = shdr.sh_info;
      if (symtab_index == 0 && s.type == kSectionSymtab) symtab_index = i;
      reader.sections_.push_back(std::move(s));
    }
    if (names != 0) {
      for (std::size_t i = 0; i < reader.sections_.size(); ++i) {
        auto name = read_name(names, name_offsets[i]);
        if (!name) return std::unexpected(name.error());
        reader.sections_[i].name = *name;
      }
    }
    reader.relocations_.resize(section_count);
    return {};
  }

  // Data of a table the reader decodes itself; compressed tables are not something a tile object
  // or loader image carries, so they are refused rather than half-read.
  ReadResult<Elf_Data*> table_data(std::size_t index, std::string_view what) {
    const Section& s = reader.sections_[index - 1];
    if (s.flags & kFlagCompressed) {
      return std::unexpected(ReaderError{fmt::format("section {}: compressed {} is not supported", index, what)});
    }
    Elf_Data* data = elf_getdata(elf_getscn(elf, index), nullptr);
    if (data == nullptr) return std::unexpected(libelf_error(fmt::format("cannot read {} section {}", what, index)));
    return data;
  }

  ReadResult<void> read_symbols() {
    if (symtab_index == 0) return {};
    const Section& table = reader.sections_[symtab_index - 1];
    auto data = table_data(symtab_index, "symbol table");
    if (!data) return std::unexpected(data.error());
    Elf_Data* extended = nullptr;
    for (const Section& s : reader.sections_) {
      if (s.type == kSectionSymtabShndx && s.link == symtab_index) {
        auto x = table_data(s.index, "extended section index table");
        if (!x) return std::unexpected(x.error());
        extended = *x;
        break;
      }
    }
    const std::size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    const std::size_t count = entry_size != 0 ? (*data)->d_size / entry_size : 0;
    reader.symbols_.reserve(count > 0 ? count - 1 : 0);
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym sym;
      Elf32_Word xndx = 0;
      if (gelf_getsymshndx(*data, extended, static_cast<int>(i), &sym, &xndx) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("cannot read symbol {}", i)));
      }
      Symbol out;
      out.index = i;
      auto name = read_name(table.link, sym.st_name);
      if (!name) return std::unexpected(name.error());
      out.name = *name;
      out.value = sym.st_value;
      out.size = sym.st_size;
      out.binding = GELF_ST_BIND(sym.st_info);
      out.type = GELF_ST_TYPE(sym.st_info);
      out.shndx = sym.st_shndx;
      if (sym.st_shndx == kIndexExtended) {
        if (extended == nullptr) {
          return std::unexpected(ReaderError{
              fmt::format("symbol {} uses an extended section index but the file has no index table", i)});
        }
        out.section = xndx;
      } else if (sym.st_shndx != kIndexUndefined && sym.st_shndx < kIndexLoReserve) {
        out.section = sym.st_shndx;
      }
      reader.symbols_.push_back(std::move(out));
    }
    return {};
  }

  // The relocation sections whose entries are read, in header order, each checked and counted.
  ReadResult<std::vector<RelocationTable>> find_relocation_tables() {
    std::vector<RelocationTable> tables;
    for (const Section& s : reader.sections_) {
      if (!is_relocation_type(s.type) || s.info == 0) continue;
      if (s.info >= section_count) {
        return std::unexpected(ReaderError{
            fmt::format("relocation section {} applies to section {}, which does not exist", s.index, s.info)});
      }
      if (is_relocation_type(reader.sections_[s.info - 1].type)) {
        return std::unexpected(ReaderError{
            fmt::format("relocation section {} applies to relocation section {}", s.index, s.info)});
      }
      if (symtab_index == 0 || s.link != symtab_index) continue;
      auto table = s.type == kSectionCrel ? compact_table(s) : entry_table(s);
      if (!table) return std::unexpected(table.error());
      // Counted before anything is decoded: sections that share one table would otherwise each
      // decode it again before the bound is reached.
      if (auto counted = count_relocations(table->count); !counted) return std::unexpected(counted.error());
      tables.push_back(*table);
    }
    return tables;
  }

  ReadResult<RelocationTable> compact_table(const Section& s) {
    if (s.flags & kFlagCompressed) {
      return std::unexpected(ReaderError{fmt::format("section {}: compressed relocations are not supported", s.index)});
    }
    Elf_Data* raw = elf_rawdata(elf_getscn(elf, s.index), nullptr);
    if (raw == nullptr) return std::unexpected(libelf_error(fmt::format("cannot read relocation section {}", s.index)));
    RelocationTable table{.section = &s};
    table.compact = std::span(static_cast<const std::uint8_t*>(raw->d_buf), raw->d_size);
    auto count = compact_relocation_count(table.compact);
    if (!count) return std::unexpected(ReaderError{fmt::format("section {}: {}", s.index, count.error().text)});
    table.count = static_cast<std::size_t>(*count);
    return table;
  }

  ReadResult<RelocationTable> entry_table(const Section& s) {
    auto data = table_data(s.index, "relocation");
    if (!data) return std::unexpected(data.error());
    const std::size_t entry_size = gelf_fsize(elf, s.type == kSectionRela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
    RelocationTable table{.section = &s, .data = *data};
    table.count = entry_size != 0 ? (*data)->d_size / entry_size : 0;
    return table;
  }

  ReadResult<void> read_relocations() {
    auto tables = find_relocation_tables();
    if (!tables) return std::unexpected(tables.error());
    std::vector<std::size_t> totals(section_count);
    for (const RelocationTable& table : *tables) totals[table.section->info] += table.count;
    for (std::size_t i = 0; i < section_count; ++i) reader.relocations_[i].reserve(totals[i]);
    const bool elf32 = reader.header_.elf_class == ELFCLASS32;
    for (const RelocationTable& table : *tables) {
      std::vector<Relocation>& target = reader.relocations_[table.section->info];
      if (table.section->type == kSectionCrel) {
        if (auto decoded = decode_compact_relocations(table.compact, elf32, target); !decoded) {
          return std::unexpected(ReaderError{fmt::format("section {}: {}", table.section->index, decoded.error().text)});
        }
      } else if (auto read = read_entries(table, target); !read) {
        return std::unexpected(read.error());
      }
    }
    return {};
  }

  ReadResult<void> read_entries(const RelocationTable& table, std::vector<Relocation>& target) {
    const bool rela = table.section->type == kSectionRela;
    for (std::size_t i = 0; i < table.count; ++i) {
      Relocation r;
      std::uint64_t info = 0;
      if (rela) {
        GElf_Rela entry;
        if (gelf_getrela(table.data, static_cast<int>(i), &entry) == nullptr) {
          return std::unexpected(entry_error(i, *table.section));
        }
        r.offset = entry.r_offset;
        info = entry.r_info;
        // A 32-bit file's addend is a signed 32-bit field; libelf has already widened it.
        r.addend = entry.r_addend;
        r.format = RelocationFormat::Rela;
      } else {
        GElf_Rel entry;
        if (gelf_getrel(table.data, static_cast<int>(i), &entry) == nullptr) {
          return std::unexpected(entry_error(i, *table.section));
        }
        r.offset = entry.r_offset;
        info = entry.r_info;
        r.format = RelocationFormat::Rel;
      }
      // libelf widens a 32-bit r_info to the 64-bit layout: symbol above bit 32, type below.
      r.type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      r.symbol = static_cast<std::uint32_t>(GELF_R_SYM(info));
      target.push_back(r);
    }
    return {};
  }

  static ReaderError entry_error(std::size_t entry, const Section& s) {
    return libelf_error(fmt::format("cannot read relocation {} of section {}", entry, s.index));
  }

  ReadResult<void> read_segments() {
    std::size_t count = 0;
    if (elf_getphdrnum(elf, &count) != 0) return std::unexpected(libelf_error("cannot read the program header count"));
    reader.segments_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Phdr phdr;
      if (gelf_getphdr(elf, static_cast<int>(i), &phdr) == nullptr) {
        return std::unexpected(libelf_error(fmt::format("cannot read program header {}", i)));
      }
      Segment s;
      s.type = phdr.p_type;
      s.flags = phdr.p_flags;
      s.file_offset = phdr.p_offset;
      s.virtual_address = phdr.p_vaddr;
      s.physical_address = phdr.p_paddr;
      s.file_size = phdr.p_filesz;
      s.memory_size = phdr.p_memsz;
      s.alignment = phdr.p_align;
      reader.segments_.push_back(std::move(s));
    }
    return {};
  }
};

ReadResult<std::span<const std::uint8_t>> Reader::contents(const Segment& segment) const {
  const auto& image = *image_;
  auto end = checked_add<std::uint64_t>(segment.file_offset, segment.file_size);
  if (!end || *end > image.size()) {
    auto index = static_cast<std::size_t>(&segment - segments_.data());
    if (index >= segments_.size()) return std::unexpected(ReaderError{"program header lies outside the file"});
    return std::unexpected(ReaderError{fmt::format("program header {} lies outside the file", index)});
  }
  return std::span(image).subspan(static_cast<std::size_t>(segment.file_offset),
                                  static_cast<std::size_t>(segment.file_size));
}

ReadResult<Reader> Reader::open(std::span<const std::uint8_t> bytes) {
  ReadBudget budget;
  return open(bytes, budget);
}

ReadResult<Reader> Reader::open(std::span<const std::uint8_t> bytes, ReadBudget& budget) {
  if (!libelf_ready()) return std::unexpected(libelf_error("cannot initialise the ELF library"));
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return std::unexpected(ReaderError{"not an ELF file"});
  }
  // libelf wants a writable image; the reader keeps its own copy for section contents anyway.
  auto image = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  ElfHandle handle(elf_memory(reinterpret_cast<char*>(image->data()), image->size()));
  if (handle.get() == nullptr) return std::unexpected(libelf_error("cannot parse ELF file"));
  if (elf_kind(handle.get()) != ELF_K_ELF) return std::unexpected(ReaderError{"not an ELF file"});

  ReaderBuilder builder;
  builder.budget = &budget;
  builder.elf = handle.get();
  builder.reader.image_ = image;
  GElf_Ehdr ehdr;
  if (gelf_getehdr(handle.get(), &ehdr) == nullptr) return std::unexpected(libelf_error("cannot read the ELF header"));
  builder.reader.header_.elf_class = ehdr.e_ident[EI_CLASS];
  builder.reader.header_.data_encoding = ehdr.e_ident[EI_DATA];
  builder.reader.header_.type = ehdr.e_type;
  builder.reader.header_.machine = ehdr.e_machine;
  builder.reader.header_.entry = ehdr.e_entry;
  // libelf quietly reports no sections or segments when their header tables lie outside the file;
  // such a file is truncated or corrupt, not empty.
  auto table_fits = [&](std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size) {
    auto bytes = checked_mul<std::uint64_t>(count, entry_size);
    auto end = bytes ? checked_add<std::uint64_t>(offset, *bytes) : std::nullopt;
    return end && *end <= image->size();
  };
  // libelf steps through the tables by the true entry sizes whatever the header says; a table
  // checked with a smaller stated size could run past the end of the file, and libelf would then
  // quietly see no sections at all.
  const std::size_t shdr_size = gelf_fsize(handle.get(), ELF_T_SHDR, 1, EV_CURRENT);
  const std::size_t phdr_size = gelf_fsize(handle.get(), ELF_T_PHDR, 1, EV_CURRENT);
  if (ehdr.e_shoff != 0 && ehdr.e_shentsize != shdr_size) {
    return std::unexpected(
        ReaderError{fmt::format("section header entry size {} is not {}", ehdr.e_shentsize, shdr_size)});
  }
  if (ehdr.e_phoff != 0 && ehdr.e_phnum != 0 && ehdr.e_phentsize != phdr_size) {
    return std::unexpected(
        ReaderError{fmt::format("program header entry size {} is not {}", ehdr.e_phentsize, phdr_size)});
  }
  if (ehdr.e_shoff != 0 && !table_fits(ehdr.e_shoff, ehdr.e_shnum == 0 ? 1 : ehdr.e_shnum, ehdr.e_shentsize)) {
    return std::unexpected(ReaderError{"section header table lies outside the file"});
  }
  if (ehdr.e_phoff != 0 && !table_fits(ehdr.e_phoff, ehdr.e_phnum, ehdr.e_phentsize)) {
    return std::unexpected(ReaderError{"program header table lies outside the file"});
  }

  if (auto r = builder.read_sections(); !r) return std::unexpected(r.error());
  if (auto r = builder.read_symbols(); !r) return std::unexpected(r.error());
  if (auto r = builder.read_relocations(); !r) return std::unexpected(r.error());
  if (auto r = builder.read_segments(); !r) return std::unexpected(r.error());
  return std::move(builder.reader);
}

ReadResult<const Section*> Reader::section(std::size_t index) const {
  if (index == 0 || index > sections_.size()) {
    return std::unexpected(ReaderError{fmt::format("section index {} is out of range", index)});
  }
  return &sections_[index - 1];
}

ReadResult<const Symbol*> Reader::symbol(std::size_t index) const {
  if (index == 0 || index > symbols_.size()) {
    return std::unexpected(ReaderError{fmt::format("symbol index {} is out of range", index)});
  }
  return &symbols_[index - 1];
}

std::span<const Relocation> Reader::relocations(std::size_t section_index) const {
  if (section_index >= relocations_.size()) return {};
  return relocations_[section_index];
}

ReadResult<std::vector<std::uint8_t>> Reader::contents(const Section& section) const {
  if (section.type == kSectionNobits) return std::vector<std::uint8_t>{};
  const auto& image = *image_;
  auto end = checked_add<std::uint64_t>(section.file_offset, section.size);
  if (!end || *end > image.size()) {
    return std::unexpected(ReaderError{fmt::format("section {} lies outside the file", section.index)});
  }
  std::span<const std::uint8_t> raw(image.data() + section.file_offset, static_cast<std::size_t>(section.size));
  if ((section.flags & kFlagCompressed) == 0) return std::vector<std::uint8_t>(raw.begin(), raw.end());

  const bool little = header_.data_encoding == ELFDATA2LSB;
  const bool elf32 = header_.elf_class == ELFCLASS32;
  const std::size_t header_size = elf32 ? 12 : 24;
  if (raw.size() < header_size) {
    return std::unexpected(ReaderError{fmt::format("section {}: compression header is truncated", section.index)});
  }
  const std::uint32_t compression = read_u32(raw.data(), little);
  const std::uint64_t size = elf32 ? read_u32(raw.data() + 4, little) : read_u64(raw.data() + 8, little);
  if (size > kMaxDecompressedSize) {
    return std::unexpected(ReaderError{fmt::format(
        "section {}: declared decompressed size {} exceeds the limit of {} bytes", section.index, size,
        kMaxDecompressedSize)});
  }
  auto inflated = inflate_section(compression, raw.subspan(header_size), size);
  if (!inflated) return std::unexpected(ReaderError{fmt::format("section {}: {}", section.index, inflated.error().text)});
  return std::move(*inflated);
}

}  // namespace zoa::elf
