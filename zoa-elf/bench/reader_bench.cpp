// Small objects that ask the reader for much more than their size.
//
// BM_ReadRelSectionsSharingOneTarget: N relocation sections whose headers all point at one table of
// 279 REL entries and all apply to one code section, as a file of 40 bytes a section can have them.
// The time per relocation ("per_relocation") must stay the same from 1,250 sections to 20,000: the
// section's list is filled once, not copied again for each table. (From 5,000 sections on, the list
// is past the size that the allocator keeps for reuse, and each run pays for fresh pages: one step,
// flat on either side of it.)
//
// BM_InspectEntriesNamingOneString: 1,023 symbols all naming one 64 KiB string, an 82 KB object
// whose inspection lists 67 MB of names. "peak_over_output" is the inspection's peak resident memory
// (reading, the summary and the text handed out piece by piece) over the length of that text.
//
// BM_LinkCopiesNamingOneString: N copies of that object linked together. The names of one link share
// one bound, so the second copy is refused; "peak_mib" is the link's peak resident memory.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include "zoa/elf.h"
#include "zoa/kit/object_text.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kRelocationsPerTable = 279;
constexpr int kNamingSymbols = 1023;
constexpr std::size_t kNameBytes = 65535;  // with its zero, 64 KiB

// Peak resident memory from here on, in bytes above what is resident now.
class PeakMemory {
 public:
  PeakMemory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = kib("VmRSS");
  }
  double bytes() const { return static_cast<double>(kib("VmHWM") - start_) * 1024; }

 private:
  static std::uint64_t kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1));
    }
    return 0;
  }
  std::uint64_t start_ = 0;
};

zoa::kit::SectionPlan code_section(std::size_t bytes) {
  zoa::kit::SectionPlan text;
  text.name = ".text";
  text.flags = 0x6;  // alloc, execinstr
  text.align = 4;
  text.data.assign(bytes, 0);
  return text;
}

zoa::kit::SymbolPlan global_function(std::string name) {
  zoa::kit::SymbolPlan symbol;
  symbol.name = std::move(name);
  symbol.section = ".text";
  symbol.bind = 1;
  symbol.type = 2;
  return symbol;
}

Bytes shared_relocation_table_object(int sections) {
  zoa::kit::ObjectPlan plan;
  plan.sections.push_back(code_section(4 * kRelocationsPerTable));
  plan.symbols.push_back(global_function("f"));
  zoa::kit::SectionPlan table;
  table.name = ".rel.text";
  table.type = 9;  // REL
  table.target = ".text";
  for (int i = 0; i < kRelocationsPerTable; ++i) {
    zoa::kit::RelocPlan relocation;
    relocation.offset = static_cast<std::uint64_t>(4 * i);
    relocation.type = 2;
    relocation.symbol = "f";
    table.relocs.push_back(relocation);
  }
  plan.sections.push_back(table);
  zoa::kit::SectionPlan again;
  again.name = ".rel";
  again.type = 9;
  again.target = ".text";
  again.share = table.name;
  plan.sections.insert(plan.sections.end(), static_cast<std::size_t>(sections - 1), again);
  return zoa::kit::build_object(plan);
}

Bytes one_string_named_by_many_object() {
  zoa::kit::ObjectPlan plan;
  plan.sections.push_back(code_section(4));
  Bytes strings(kNameBytes + 2, 'n');
  strings.front() = 0;
  strings.back() = 0;
  plan.strtab.data = std::move(strings);
  for (int i = 0; i < kNamingSymbols; ++i) {
    plan.symbols.push_back(global_function(""));
    plan.symbols.back().name_offset = 1;
  }
  return zoa::kit::build_object(plan);
}

void BM_ReadRelSectionsSharingOneTarget(benchmark::State& state) {
  const Bytes object = shared_relocation_table_object(static_cast<int>(state.range(0)));
  const auto relocations = static_cast<double>(state.range(0) * kRelocationsPerTable);
  for (auto _ : state) {
    auto reader = zoa::elf::Reader::open(object);
    if (!reader) {
      state.SkipWithError(reader.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(reader->relocations(1).size());
  }
  state.SetComplexityN(state.range(0) * kRelocationsPerTable);
  state.counters["file_kb"] = static_cast<double>(object.size()) / 1000;
  state.counters["relocations"] = relocations;
  state.counters["per_relocation"] =
      benchmark::Counter(relocations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadRelSectionsSharingOneTarget)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The text's length, as a caller printing the pieces would see it.
std::size_t inspect_and_write(const Bytes& object, benchmark::State& state) {
  auto summary = zoa::elf::inspect_object(object);
  if (!summary) {
    state.SkipWithError(summary.error().message().c_str());
    return 0;
  }
  std::size_t written = 0;
  zoa::elf::write_json(*summary, [&written](std::string_view piece) {
    benchmark::DoNotOptimize(piece.data());
    written += piece.size();
  });
  return written;
}

void BM_InspectEntriesNamingOneString(benchmark::State& state) {
  const Bytes object = one_string_named_by_many_object();
  const PeakMemory peak;
  const std::size_t output = inspect_and_write(object, state);
  const double peak_bytes = peak.bytes();
  for (auto _ : state) benchmark::DoNotOptimize(inspect_and_write(object, state));
  state.counters["file_kb"] = static_cast<double>(object.size()) / 1000;
  state.counters["output_mb"] = static_cast<double>(output) / 1e6;
  state.counters["peak_over_output"] = output != 0 ? peak_bytes / static_cast<double>(output) : 0;
}
BENCHMARK(BM_InspectEntriesNamingOneString)->Unit(benchmark::kMillisecond);

void BM_LinkCopiesNamingOneString(benchmark::State& state) {
  const std::vector<Bytes> objects(static_cast<std::size_t>(state.range(0)), one_string_named_by_many_object());
  zoa::elf::LinkOptions options;
  options.entry_symbol = "main";
  const PeakMemory peak;
  benchmark::DoNotOptimize(zoa::elf::link(objects, options).has_value());
  const double peak_bytes = peak.bytes();
  for (auto _ : state) benchmark::DoNotOptimize(zoa::elf::link(objects, options).has_value());
  state.counters["peak_mib"] = peak_bytes / (1 << 20);
}
BENCHMARK(BM_LinkCopiesNamingOneString)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
