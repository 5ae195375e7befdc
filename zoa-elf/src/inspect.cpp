#include <algorithm>
#include <functional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zoa/elf.h"

namespace zoa::elf {
namespace {

constexpr std::size_t kHeaderBytes = 20;

using Json = nlohmann::ordered_json;
using Sink = std::function<void(std::string_view)>;

// One value as the JSON library writes it. Names are valid UTF-8 by construction; replacing keeps a
// stray byte from becoming an exception.
void write_value(const Sink& write, std::string_view text) {
  write(Json(text).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void write_value(const Sink& write, std::uint32_t number) { write(Json(number).dump()); }

// A member whose value is a list, laid out as the library lays it out with two-space indentation.
template <typename T>
void write_list(const Sink& write, std::string_view key, const std::vector<T>& items, bool last) {
  write("  ");
  write_value(write, key);
  write(": [");
  for (std::size_t i = 0; i < items.size(); ++i) {
    write(i == 0 ? "\n    " : ",\n    ");
    write_value(write, items[i]);
  }
  if (!items.empty()) write("\n  ");
  write(last ? "]\n" : "],\n");
}

}  // namespace

ElfResult<ObjectSummary> inspect_object(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' ||
      bytes[3] != 'F' || bytes[4] != 1 || bytes[5] != 1) {
    return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
  }
  const std::uint16_t machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kMachineVastor) {
    return std::unexpected(ElfError::link(fmt::format("ELF machine 0x{:x} is not Vastor", machine)));
  }
  auto reader = Reader::open(bytes);
  if (!reader) return std::unexpected(ElfError::object(reader.error()));

  ObjectSummary summary;
  for (const Symbol& symbol : reader->symbols()) {
    const std::string_view name = symbol.name.value_or("");
    if (name.empty() || symbol.type == kSymbolFile) continue;
    if (symbol.undefined()) {
      summary.undefined_symbols.emplace_back(name);
    } else if (is_definition(symbol)) {
      summary.defined_symbols.emplace_back(name);
    }
  }
  std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
  std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

  for (const Section& section : reader->sections()) {
    for (const Relocation& relocation : reader->relocations(section.index)) {
      summary.relocation_types.push_back(relocation.type);
    }
  }
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                 summary.relocation_types.end());

  summary.architecture = "Vastor";
  for (const Section& section : reader->sections()) {
    if (section.name) summary.sections.emplace_back(*section.name);
  }
  return summary;
}

// Written member by member rather than through a document tree: the names may run to the reader's
// limit, and a tree would hold them all a third time.
void write_json(const ObjectSummary& summary, const std::function<void(std::string_view)>& write) {
  write("{\n  ");
  write_value(write, "architecture");
  write(": ");
  write_value(write, summary.architecture);
  write(",\n");
  write_list(write, "sections", summary.sections, false);
  write_list(write, "defined_symbols", summary.defined_symbols, false);
  write_list(write, "undefined_symbols", summary.undefined_symbols, false);
  write_list(write, "relocation_types", summary.relocation_types, true);
  write("}");
}

std::string to_json(const ObjectSummary& summary) {
  std::string out;
  write_json(summary, [&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace zoa::elf
