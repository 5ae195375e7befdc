// Links a synthetic object set of up to 10,000 code sections carrying 200,000 relocations; the runs
// with fewer objects show that the cost stays linear in relocations.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "zoa/elf.h"
#include "zoa/kit/object_text.h"

namespace {

constexpr int kObjects = 10;
constexpr int kSectionsPerObject = 1000;
constexpr int kRelocationsPerSection = 20;

// Each section defines one global function and references the next section's function, one
// function in the next object (through an undefined symbol) and its own data words, so that every
// section is reachable from the first and both lookups (by section and by name) are exercised.
std::vector<std::vector<std::uint8_t>> make_objects(int count) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (int o = 0; o < count; ++o) {
    zoa::kit::ObjectPlan plan;
    for (int s = 0; s < kSectionsPerObject; ++s) {
      zoa::kit::SectionPlan code;
      code.name = fmt::format(".text.f{}_{}", o, s);
      code.flags = 0x6;  // alloc, execinstr
      code.align = 4;
      code.data.assign(4 * kRelocationsPerSection, 0);
      plan.sections.push_back(code);
      zoa::kit::SymbolPlan fn;
      fn.name = fmt::format("f{}_{}", o, s);
      fn.section = code.name;
      fn.bind = 1;
      fn.type = 2;
      plan.symbols.push_back(fn);
    }
    for (int s = 0; s < kSectionsPerObject; ++s) {
      zoa::kit::SectionPlan rela;
      rela.name = fmt::format(".rela.text.f{}_{}", o, s);
      rela.type = 4;
      rela.target = fmt::format(".text.f{}_{}", o, s);
      for (int r = 0; r < kRelocationsPerSection; ++r) {
        zoa::kit::RelocPlan reloc;
        reloc.offset = static_cast<std::uint64_t>(4 * r);
        reloc.type = 4;
        if (r == 0 && s + 1 < kSectionsPerObject) {
          reloc.symbol = fmt::format("f{}_{}", o, s + 1);
        } else if (r == 1) {
          reloc.symbol = fmt::format("f{}_{}", (o + 1) % count, s);
        } else {
          reloc.symbol = fmt::format("f{}_{}", o, s);
          reloc.addend = 4 * r;
        }
        rela.relocs.push_back(reloc);
      }
      plan.sections.push_back(rela);
    }
    // References into the next object go through undefined symbols of this one.
    for (int s = 0; s < kSectionsPerObject; ++s) {
      zoa::kit::SymbolPlan ext;
      ext.name = fmt::format("f{}_{}", (o + 1) % count, s);
      ext.bind = 1;
      plan.symbols.push_back(ext);
    }
    objects.push_back(zoa::kit::build_object(plan));
  }
  return objects;
}

void BM_LinkSyntheticObjects(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto objects = make_objects(count);
  zoa::elf::LinkOptions options;
  options.image_base = 0x4c000;
  options.entry_symbol = "f0_0";
  for (auto _ : state) {
    auto image = zoa::elf::link(objects, options);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(image->bytes.data());
  }
  const double relocations = double(count) * kSectionsPerObject * kRelocationsPerSection;
  state.SetComplexityN(static_cast<std::int64_t>(relocations));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(relocations));
  state.counters["relocations"] = relocations;
  state.counters["per_relocation"] =
      benchmark::Counter(relocations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinkSyntheticObjects)->Arg(1)->Arg(5)->Arg(kObjects)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
