// Inspects objects whose symbols all name offset 0 of a string table that does not end in a zero
// byte: half the file is the table, half the symbols. Reading the names must stay linear in the
// file's size, so the time per byte is the same at every size.
#include <benchmark/benchmark.h>

#include "zoa/elf.h"
#include "zoa/kit/object_text.h"

namespace {

constexpr std::size_t kSymbolBytes = 16;  // one ELF32 symbol table entry

std::vector<std::uint8_t> unterminated_names_object(std::size_t file_bytes) {
  zoa::kit::ObjectPlan plan;
  zoa::kit::SectionPlan text;
  text.name = ".text";
  text.flags = 0x6;  // alloc, execinstr
  text.data.assign(4, 0);
  plan.sections.push_back(text);
  // Offset 0 holds the empty name; no zero follows it anywhere in the table.
  std::vector<std::uint8_t> table(file_bytes / 2, 'n');
  table[0] = 0;
  plan.strtab.data = std::move(table);
  plan.symbols.resize(file_bytes / 2 / kSymbolBytes);
  for (auto& symbol : plan.symbols) {
    symbol.name_offset = 0;
    symbol.section = ".text";
    symbol.bind = 1;
    symbol.type = 2;
  }
  return zoa::kit::build_object(plan);
}

void BM_InspectUnterminatedNameTable(benchmark::State& state) {
  const auto object = unterminated_names_object(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto summary = zoa::elf::inspect_object(object);
    if (!summary) {
      state.SkipWithError(summary.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(summary->sections.data());
  }
  state.SetComplexityN(static_cast<std::int64_t>(object.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(object.size()));
}
BENCHMARK(BM_InspectUnterminatedNameTable)
    ->RangeMultiplier(2)
    ->Range(1 << 20, 64 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
