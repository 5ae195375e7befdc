// Plan building at the scale of the K410: one multicast to every other tile, and a point-to-point
// plan for each neighbouring pair of a 1,472-tile ring. Time is reported per row built.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <vector>

#include "zoa/exchange.h"

namespace {

// Counts heap allocations so that the point-to-point case can show that rows stay off the heap.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement pair is matched, but inlining lets the compiler see a `new` expression reach
// free() and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using zoa::exchange::Topology;

void BM_MulticastToAllTiles(benchmark::State& state) {
  const Topology topology = Topology::k410();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint16_t> receivers(topology.tile_count() - 1);
  std::iota(receivers.begin(), receivers.end(), std::uint16_t{1});
  std::uint64_t rows = 0;
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto plan = topology.multicast(0, receivers, count, 0);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan->receivers.data());
    rows += 1 + plan->receivers.size();
  }
  // The plan's receiver list and the seen-tile set; never one per row.
  state.counters["allocations_per_plan"] = benchmark::Counter(
      static_cast<double>(allocations.load(std::memory_order_relaxed) - before),
      benchmark::Counter::kAvgIterations);
  state.counters["time_per_row"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MulticastToAllTiles)->Arg(1)->Arg(64)->Arg(4148);

void BM_PointToPointRing(benchmark::State& state) {
  const Topology topology = Topology::k410();
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::uint64_t rows = 0;
  std::uint64_t allocated = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      auto plan = topology.point_to_point(tile, static_cast<std::uint16_t>((tile + 1) % tiles), count);
      if (!plan) {
        state.SkipWithError(plan.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(*plan);
      rows += 2;
    }
    allocated += allocations.load(std::memory_order_relaxed) - before;
  }
  if (allocated != 0) {
    state.SkipWithError("point-to-point plans allocated on the heap");
    return;
  }
  state.counters["time_per_row"] = benchmark::Counter(
      static_cast<double>(rows), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PointToPointRing)->Arg(1)->Arg(64)->Arg(4148);

}  // namespace

BENCHMARK_MAIN();
