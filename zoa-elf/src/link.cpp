// The tile image linker: a few passes over one context, each a free function.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "zoa/elf.h"
#include "zoa/support/checked.h"
#include "zoa/support/log.h"

namespace zoa::elf {
namespace {

constexpr std::string_view kTarget = "zoa_elf";

std::unexpected<ElfError> link_error(std::string text) { return std::unexpected(ElfError::link(std::move(text))); }
std::unexpected<ElfError> object_error(ReaderError error) { return std::unexpected(ElfError::object(std::move(error))); }

// Used only where a symbol must be found by name; a missing name becomes a reader error that gives
// the symbol's index.
ReadResult<std::string_view> symbol_name(const Symbol& symbol) {
  if (!symbol.name) return std::unexpected(ReaderError{fmt::format("symbol {} has no readable name", symbol.index)});
  return *symbol.name;
}

// A value per object and symbol index, filled in as symbols are first resolved: a name is looked up
// once however many relocations refer to its symbol, so that their cost does not grow with its length.
template <typename T>
class SymbolMemo {
 public:
  // One slot more than the symbol count, so an index equal to the count still lands inside the
  // vector.
  explicit SymbolMemo(std::span<const Reader> objects) {
    values_.reserve(objects.size());
    for (const Reader& reader : objects) values_.emplace_back(reader.symbols().size() + 1);
  }

  // `symbol` is an index at which the object's reader has found a symbol.
  std::optional<T>& operator()(std::size_t object, std::size_t symbol) { return values_[object][symbol]; }

 private:
  std::vector<std::vector<std::optional<T>>> values_;
};

// The passes fill this in order: objects, reachable, placed and placed_at, image, symbols. Each
// pass reads what the earlier ones left. `options` is a reference, so the context must not outlive
// the caller's options.
struct LinkContext {
  const LinkOptions& options;
  std::vector<Reader> objects;
  SectionSet reachable;
  std::vector<PlacedSection> placed;
  // placed_at[object][section index]: 1 + the position in `placed`, or 0. Relocations look up their
  // symbol's section here in constant time.
  std::vector<std::vector<std::uint32_t>> placed_at;
  std::vector<std::uint8_t> image;
  std::map<std::string, std::uint32_t> symbols;
};

// One budget for the whole link: each object within the bounds on names and relocations is not
// enough, or any number of them could together hold what one may not.
ElfResult<> parse_objects(LinkContext& ctx, std::span<const std::vector<std::uint8_t>> objects) {
  ctx.objects.reserve(objects.size());
  // A single budget is shared by every Reader::open below, so each object is charged on top of the
  // ones before it.
  ReadBudget budget;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    auto reader = Reader::open(objects[o], budget);
    if (!reader) {
      // Past a bound after other objects were charged to it, this one alone may well be within it.
      if (o > 0 && (budget.name_bytes > kMaxNameBytes || budget.relocations > kMaxRelocations)) {
        // The count is 1-based, so a failure at the third object (o = 2) reports "objects 1 to 3
        // together".
        return object_error(ReaderError{fmt::format("objects 1 to {} together: {}", o + 1, reader.error().text)});
      }
      return object_error(reader.error());
    }
    ctx.objects.push_back(std::move(*reader));
  }
  return {};
}

// The placed record of a section, as `placement` finds it, without searching.
ElfResult<const PlacedSection*> placed_section(const LinkContext& ctx, std::size_t o, std::size_t section) {
  const auto& index = ctx.placed_at[o];
  // An index past the table or a zero entry means the section got no place: it was unreachable,
  // not placeable, or empty.
  if (section >= index.size() || index[section] == 0) return link_error("symbol refers to discarded section");
  return &ctx.placed[index[section] - 1];
}

ElfResult<> place_sections(LinkContext& ctx) {
  const std::uint32_t base = ctx.options.image_base;
  std::size_t offset = 0;
  ctx.placed_at.resize(ctx.objects.size());
  for (std::size_t o = 0; o < ctx.objects.size(); ++o) {
    // One entry more than the section count, so an index equal to the count fits. Every entry
    // starts at 0, meaning not placed.
    ctx.placed_at[o].assign(ctx.objects[o].sections().size() + 1, 0);
    for (const Section& section : ctx.objects[o].sections()) {
      // Skipped sections get no offset. Zero-size sections are skipped too, so symbols defined in
      // them count as lying in a discarded section.
      if (!ctx.reachable.contains({o, section.index}) || !is_placeable(section_kind(section)) || section.size == 0) {
        continue;
      }
      // An alignment of 0 is treated as 1, so it adds no padding.
      auto alignment = checked_cast<std::size_t>(section.alignment == 0 ? 1 : section.alignment);
      if (!alignment) return link_error("section alignment overflow");
      auto aligned = align_image_offset(base, offset, *alignment);
      if (!aligned) return std::unexpected(aligned.error());
      offset = *aligned;
      auto size = checked_cast<std::size_t>(section.size);
      if (!size) return link_error("section size overflow");
      // The sum is taken in 64 bits so it can be checked against the 32-bit range. For example,
      // base 0xFFFF0000 with offset 0x20000 gives 0x100010000, which is rejected.
      const std::uint64_t address = std::uint64_t{base} + offset;
      if (offset > std::numeric_limits<std::uint32_t>::max() || address > std::numeric_limits<std::uint32_t>::max()) {
        return link_error("image address overflow");
      }
      ctx.placed.push_back(PlacedSection{o, section.index, static_cast<std::uint32_t>(address), offset, *size});
      // After the push_back, the size equals the new position plus one, so 0 keeps meaning "not
      // placed".
      ctx.placed_at[o][section.index] = static_cast<std::uint32_t>(ctx.placed.size());
      auto end = checked_add<std::size_t>(offset, *size);
      if (!end) return link_error("image size overflow");
      offset = *end;
      if (offset > kMaxImageSize) {
        return link_error(fmt::format("image size 0x{:x} exceeds the limit of 0x{:x} bytes", offset, kMaxImageSize));
      }
    }
  }
  // The image is zero-filled, so alignment gaps and uninitialised sections read as zeros without
  // being written.
  ctx.image.assign(offset, 0);
  return {};
}

ElfResult<> copy_contents(LinkContext& ctx) {
  for (const PlacedSection& p : ctx.placed) {
    const Reader& reader = ctx.objects[p.object_index];
    auto section = reader.section(p.section_index);
    if (!section) return object_error(section.error());
    // Uninitialised data keeps the zeros from placement and has no contents to copy.
    if (section_kind(**section) == SectionKind::UninitializedData) continue;
    auto contents = reader.contents(**section);
    if (!contents) return object_error(contents.error());
    // The contents must match the size reserved for the section, or the write would spill into the
    // next section's place.
    if (contents->size() != p.size) return link_error("section data size mismatch");
    if (auto w = write(ctx.image, p.offset, *contents); !w) return std::unexpected(w.error());
  }
  return {};
}

// Only definitions in placed sections enter the table; those in discarded sections are skipped
// silently. Local and global definitions share one name space here, so the same name defined twice
// is reported as a duplicate.
ElfResult<> build_symbol_table(LinkContext& ctx) {
  for (std::size_t o = 0; o < ctx.objects.size(); ++o) {
    for (const Symbol& symbol : ctx.objects[o].symbols()) {
      if (!is_definition(symbol)) continue;
      const std::string_view name = symbol.name.value_or("");
      if (name.empty() || !symbol.section) continue;
      auto placed = placed_section(ctx, o, *symbol.section);
      if (!placed) continue;
      // The section's address plus the symbol's value, taken in 64 bits. For example, a section at
      // 0x4c010 and value 0x24 give 0x4c034.
      auto address = checked_add<std::uint64_t>((*placed)->address, symbol.value);
      if (!address || *address > std::numeric_limits<std::uint32_t>::max()) return link_error("symbol address overflow");
      auto [it, inserted] = ctx.symbols.emplace(name, static_cast<std::uint32_t>(*address));
      if (!inserted) return link_error(fmt::format("duplicate symbol {}", it->first));
    }
  }
  // Externals are added last with insert_or_assign, so an external replaces a definition of the
  // same name instead of being reported as a duplicate.
  for (const auto& [name, address] : ctx.options.externals) ctx.symbols.insert_or_assign(name, address);
  return {};
}

// The value a relocation resolves to before its addend: the address its target symbol has in the image.
ElfResult<__int128> relocation_base(const LinkContext& ctx, SymbolMemo<std::uint32_t>& undefined_addresses,
                                    std::size_t o, const Relocation& relocation) {
  // Symbol index 0 names no target. reachable_sections skips such relocations, and they are
  // refused here once their section is placed.
  if (relocation.symbol == 0) return link_error("unsupported relocation target Absolute");
  auto symbol = ctx.objects[o].symbol(relocation.symbol);
  if (!symbol) return object_error(symbol.error());
  const Symbol& s = **symbol;
  if (s.undefined()) {
    // The memo is filled on the first relocation against this symbol; later ones reuse the address
    // without hashing the name again.
    std::optional<std::uint32_t>& address = undefined_addresses(o, relocation.symbol);
    if (!address) {
      auto name = symbol_name(s);
      if (!name) return object_error(name.error());
      auto it = ctx.symbols.find(std::string(*name));
      if (it == ctx.symbols.end()) return link_error(fmt::format("undefined symbol {}", *name));
      address = it->second;
    }
    return *address;
  }
  if (!s.section) return link_error("absolute symbol unsupported");
  auto placed = placed_section(ctx, o, *s.section);
  if (!placed) return std::unexpected(placed.error());
  // The sum is done in 128 bits so that adding the addend in the caller cannot overflow before the
  // range checks.
  return static_cast<__int128>((*placed)->address) + s.value;
}

ElfResult<> apply_relocations(LinkContext& ctx) {
  SymbolMemo<std::uint32_t> undefined_addresses(ctx.objects);
  for (const PlacedSection& p : ctx.placed) {
    for (const Relocation& relocation : ctx.objects[p.object_index].relocations(p.section_index)) {
      auto base = relocation_base(ctx, undefined_addresses, p.object_index, relocation);
      if (!base) return std::unexpected(base.error());
      const __int128 value = *base + relocation.addend;
      if (value > std::numeric_limits<std::int64_t>::max() || value < std::numeric_limits<std::int64_t>::min()) {
        return link_error("relocation value overflow");
      }
      // The value must fit in int64 and be non-negative. For example, a symbol at 0x100 with
      // addend -0x200 gives -0x100, which is rejected.
      if (value < 0) return link_error("negative relocation value");
      auto at = checked_cast<std::size_t>(relocation.offset);
      // The field's position in the image is the section's image offset plus the relocation's
      // offset within that section.
      auto field = at ? checked_add<std::size_t>(p.offset, *at) : std::nullopt;
      if (!field) return link_error("relocation offset overflow");
      auto applied = apply_relocation(ctx.image, *field, relocation.type, static_cast<std::uint64_t>(value),
                                      ctx.options.image_base);
      if (!applied) return std::unexpected(applied.error());
    }
  }
  return {};
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

}  // namespace

// First indexes every global definition that has a section, by name; a duplicate fails here even
// before the entry is checked. Then it walks depth-first from the entry's section along
// relocations. A symbol with a section leads to that section in the same object. A symbol without
// one is followed by name to a global definition in any object, and is skipped when there is none.
ElfResult<SectionSet> reachable_sections(std::span<const Reader> objects, std::string_view entry_symbol) {
  // Views into the objects' names, keyed per run: the names come from the objects.
  std::unordered_map<std::string_view, SectionRef, SeededHash> globals;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    for (const Symbol& symbol : objects[o].symbols()) {
      if (!is_definition(symbol) || !is_global(symbol) || !symbol.name || !symbol.section) continue;
      auto [it, inserted] = globals.emplace(*symbol.name, SectionRef{o, *symbol.section});
      if (!inserted) return link_error(fmt::format("duplicate symbol {}", *symbol.name));
    }
  }
  // Only global definitions with a section can be the entry; externals are not searched here.
  auto entry = globals.find(entry_symbol);
  if (entry == globals.end()) return link_error(fmt::format("missing entry symbol {}", entry_symbol));

  // The global definition that a symbol without a section names; a null pointer when there is none.
  SymbolMemo<const SectionRef*> definitions(objects);
  SectionSet reachable;
  std::vector<SectionRef> stack{entry->second};
  while (!stack.empty()) {
    const SectionRef ref = stack.back();
    stack.pop_back();
    // A section already visited is not expanded again, so relocation cycles end.
    if (!reachable.insert(ref).second) continue;
    const Reader& reader = objects[ref.first];
    auto section = reader.section(ref.second);
    if (!section) return object_error(section.error());
    for (const Relocation& relocation : reader.relocations((*section)->index)) {
      if (relocation.symbol == 0) continue;
      auto symbol = reader.symbol(relocation.symbol);
      if (!symbol) return object_error(symbol.error());
      if ((*symbol)->section) {
        stack.emplace_back(ref.first, *(*symbol)->section);
        continue;
      }
      std::optional<const SectionRef*>& definition = definitions(ref.first, relocation.symbol);
      if (!definition) {
        auto name = symbol_name(**symbol);
        if (!name) return object_error(name.error());
        auto it = globals.find(*name);
        // A missing definition is stored as nullptr too, so a name with no global definition is
        // hashed only once.
        definition = it != globals.end() ? &it->second : nullptr;
      }
      if (*definition != nullptr) stack.push_back(**definition);
    }
  }
  return reachable;
}

ElfResult<const PlacedSection*> placement(std::span<const PlacedSection> placed, std::size_t object_index,
                                          std::size_t section_index) {
  const SectionRef key{object_index, section_index};
  // Binary search on the (object, section) pair; it is correct only if `placed` is sorted that
  // way.
  auto it = std::lower_bound(placed.begin(), placed.end(), key, [](const PlacedSection& p, const SectionRef& k) {
    return SectionRef{p.object_index, p.section_index} < k;
  });
  if (it == placed.end() || it->object_index != object_index || it->section_index != section_index) {
    return link_error("symbol refers to discarded section");
  }
  return &*it;
}

ElfResult<LinkedImage> link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  log::info(kTarget, "linking tile image",
            {log::integer("objects", objects.size()), log::display("base", hex(options.image_base)),
             log::text("entry", options.entry_symbol)});
  LinkContext ctx{options, {}, {}, {}, {}, {}, {}};
  if (auto r = parse_objects(ctx, objects); !r) return std::unexpected(r.error());
  // Reachability comes first because only reachable sections are placed.
  auto reachable = reachable_sections(ctx.objects, options.entry_symbol);
  if (!reachable) return std::unexpected(reachable.error());
  ctx.reachable = std::move(*reachable);
  log::debug_event(kTarget, "retained reachable sections", {log::integer("sections", ctx.reachable.size())});
  if (auto r = place_sections(ctx); !r) return std::unexpected(r.error());
  if (auto r = copy_contents(ctx); !r) return std::unexpected(r.error());
  // The symbol table needs the placed addresses, and relocations need the table to resolve
  // undefined symbols by name, so this order is fixed.
  if (auto r = build_symbol_table(ctx); !r) return std::unexpected(r.error());
  if (auto r = apply_relocations(ctx); !r) return std::unexpected(r.error());

  // The entry is looked up in the final table, so an external with the entry's name supplies the
  // entry address.
  auto entry = ctx.symbols.find(options.entry_symbol);
  if (entry == ctx.symbols.end()) return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));
  LinkedImage result;
  result.base = options.image_base;
  result.entry = entry->second;
  result.bytes = std::move(ctx.image);
  result.symbols = std::move(ctx.symbols);
  log::info(kTarget, "tile image linked",
            {log::integer("bytes", result.bytes.size()), log::integer("symbols", result.symbols.size()),
             log::display("entry", hex(result.entry))});
  return result;
}

}  // namespace zoa::elf
