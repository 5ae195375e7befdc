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

// Links the objects at 0x4c000 from `entry` once per iteration.
void link_each_iteration(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& objects,
                         const char* entry) {
  zoa::elf::LinkOptions options;
  options.image_base = 0x4c000;
  options.entry_symbol = entry;
  for (auto _ : state) {
    auto image = zoa::elf::link(objects, options);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(image->bytes.data());
  }
}

void BM_LinkSyntheticObjects(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  link_each_iteration(state, make_objects(count), "f0_0");
  const double relocations = double(count) * kSectionsPerObject * kRelocationsPerSection;
  state.SetComplexityN(static_cast<std::int64_t>(relocations));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(relocations));
  state.counters["relocations"] = relocations;
  state.counters["per_relocation"] =
      benchmark::Counter(relocations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinkSyntheticObjects)->Arg(1)->Arg(5)->Arg(kObjects)->Unit(benchmark::kMillisecond)->Complexity();

// Many relocations against one undefined symbol with a long name, defined in a second object: the
// name is resolved once, so the cost grows with the relocations plus the name, not their product.
// Arguments: the number of relocations and the name's length, both four times larger at each step.
std::vector<std::vector<std::uint8_t>> one_long_name_objects(std::size_t relocations, std::size_t name_bytes) {
  const std::string name(name_bytes, 's');
  zoa::kit::SectionPlan text;
  text.name = ".text";
  text.flags = 0x6;  // alloc, execinstr
  text.data.assign(4, 0);

  zoa::kit::ObjectPlan user;
  user.sections.push_back(text);
  zoa::kit::SectionPlan rel;
  rel.name = ".rel.text";
  rel.type = 9;
  rel.target = ".text";
  zoa::kit::RelocPlan reloc;
  reloc.type = 0;
  reloc.index = 2;  // by index: the builder would compare the long name for every entry
  rel.relocs.assign(relocations, reloc);
  user.sections.push_back(rel);
  zoa::kit::SymbolPlan start;
  start.name = "_start";
  start.section = ".text";
  start.bind = 1;
  start.type = 2;
  zoa::kit::SymbolPlan undefined;
  undefined.name = name;
  undefined.bind = 1;
  user.symbols = {start, undefined};

  zoa::kit::ObjectPlan definer;
  definer.sections.push_back(text);
  zoa::kit::SymbolPlan defined = start;
  defined.name = name;
  definer.symbols = {defined};
  return {zoa::kit::build_object(user), zoa::kit::build_object(definer)};
}

void BM_LinkRelocationsAgainstOneLongName(benchmark::State& state) {
  const auto objects =
      one_long_name_objects(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  link_each_iteration(state, objects, "_start");
  const std::size_t input = objects[0].size() + objects[1].size();
  state.SetComplexityN(static_cast<std::int64_t>(input));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input));
  state.counters["input_bytes"] = static_cast<double>(input);
}
BENCHMARK(BM_LinkRelocationsAgainstOneLongName)
    ->Args({4000, 256 << 10})
    ->Args({16000, 1 << 20})
    ->Args({64000, 4 << 20})
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
