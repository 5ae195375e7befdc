// Compilation cost of the encoder and of large synthetic graphs, by operation and tile count.
#include <benchmark/benchmark.h>

#include "../tests/synthetic_graph.h"
#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

void compile_or_fail(benchmark::State& state, const Graph& graph, const CompilerOptions& options) {
  std::size_t allocations = 0;
  for (auto _ : state) {
    auto schedule = compile(graph, options);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    allocations = schedule->allocations.size();
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["ops"] = static_cast<double>(graph.ops.size());
  state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_CompileEncoder(benchmark::State& state) {
  auto graph = encoder_graph(EncoderConfig{});
  CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(state.range(0));
  compile_or_fail(state, *graph, options);
}
BENCHMARK(BM_CompileEncoder)->Arg(64)->Arg(1472)->Unit(benchmark::kMicrosecond);

// Tensors from a single 1 KiB piece up to [368, 1024] floats, 1,472 KiB, one piece on each of the
// 1,472 tiles; operands on fewer tiles than their consumers make exchange phases.
void BM_CompileSynthetic(benchmark::State& state) {
  const testing::SyntheticShape dims{{1, 16, 92, 368}, {64, 256, 1024}};
  auto graph = testing::synthetic_graph(static_cast<std::size_t>(state.range(0)), 7, dims);
  CompilerOptions options;
  options.tile_count = static_cast<std::uint16_t>(state.range(1));
  compile_or_fail(state, graph, options);
}
BENCHMARK(BM_CompileSynthetic)
    ->Args({2000, 1472})
    ->Args({250, 1472})
    ->Args({500, 1472})
    ->Args({1000, 1472})
    ->Args({2000, 368})
    ->Args({2000, 92})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zoa::compiler

BENCHMARK_MAIN();
