#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zoa/elf.h"

namespace zoa::elf {
namespace {

constexpr std::size_t kHeaderBytes = 20;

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
    const std::string name = symbol.name.value_or("");
    if (name.empty() || symbol.type == kSymbolFile) continue;
    if (symbol.undefined()) {
      summary.undefined_symbols.push_back(name);
    } else if (is_definition(symbol)) {
      summary.defined_symbols.push_back(name);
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
    if (section.name) summary.sections.push_back(*section.name);
  }
  return summary;
}

std::string to_json(const ObjectSummary& summary) {
  nlohmann::ordered_json json;
  json["architecture"] = summary.architecture;
  json["sections"] = summary.sections;
  json["defined_symbols"] = summary.defined_symbols;
  json["undefined_symbols"] = summary.undefined_symbols;
  json["relocation_types"] = summary.relocation_types;
  // Names are valid UTF-8 by construction; replacing keeps a stray byte from becoming an exception.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zoa::elf
