// Checks of a compiled schedule's allocations that do not trust the planner: they look only at the
// finished allocation list.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zoa/compiler.h"

namespace zoa::compiler::testing {

inline std::uint64_t region_end(const Allocation& a) { return std::uint64_t{a.address} + a.size; }

// No two regions of one tile overlap in both bytes and lifetime, and each region lies wholly inside
// the window of its kind.
inline void expect_sound_allocations(const std::vector<Allocation>& allocations,
                                     const CompilerOptions& options) {
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const auto& a : allocations) {
    auto [base, limit] = a.kind.is_home()
                             ? std::pair{options.data_base, options.data_limit}
                             : std::pair{options.exchange_base, options.exchange_limit};
    EXPECT_GE(a.address, base) << "tensor " << a.tensor.value << " tile " << a.tile;
    EXPECT_LE(region_end(a), limit) << "tensor " << a.tensor.value << " tile " << a.tile;
    by_tile[a.tile].push_back(&a);
  }
  for (const auto& [tile, regions] : by_tile) {
    for (std::size_t i = 0; i < regions.size(); ++i) {
      for (std::size_t j = i + 1; j < regions.size(); ++j) {
        const auto& a = *regions[i];
        const auto& b = *regions[j];
        bool bytes = a.address < region_end(b) && b.address < region_end(a);
        bool lifetime = a.live_from <= b.live_until && b.live_from <= a.live_until;
        EXPECT_FALSE(bytes && lifetime)
            << "tile " << tile << ": tensor " << a.tensor.value << " [" << a.address << ", "
            << region_end(a) << ") live " << a.live_from << ".." << a.live_until << " and tensor "
            << b.tensor.value << " [" << b.address << ", " << region_end(b) << ") live "
            << b.live_from << ".." << b.live_until;
      }
    }
  }
}

// Each region sits where first fit from the window base puts it among the regions placed before it
// on its tile: the candidate starts at the base and, on every conflict with the first overlapping
// earlier region, moves to that region's end rounded up to 16, rescanning from the start.
inline void expect_first_fit(const std::vector<Allocation>& allocations,
                             const CompilerOptions& options) {
  std::map<std::uint16_t, std::vector<const Allocation*>> placed;
  for (const auto& a : allocations) {
    auto& earlier = placed[a.tile];
    std::uint64_t candidate = a.kind.is_home() ? options.data_base : options.exchange_base;
    for (bool moved = true; moved;) {
      moved = false;
      for (const auto* e : earlier) {
        bool lifetime = a.live_from <= e->live_until && e->live_from <= a.live_until;
        bool bytes = candidate < region_end(*e) && e->address < candidate + a.size;
        if (lifetime && bytes) {
          candidate = (region_end(*e) + 15) / 16 * 16;
          moved = true;
          break;
        }
      }
    }
    EXPECT_EQ(a.address, candidate) << "tensor " << a.tensor.value << " tile " << a.tile;
    earlier.push_back(&a);
  }
}

inline void expect_sound_schedule(const Schedule& schedule, const CompilerOptions& options) {
  expect_sound_allocations(schedule.allocations, options);
  expect_first_fit(schedule.allocations, options);
}

// Compiles a graph that must compile, and checks its allocations.
inline Schedule compile_checked(const Graph& graph, const CompilerOptions& options) {
  auto schedule = compile(graph, options);
  EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
  if (!schedule) return Schedule{};
  expect_sound_schedule(*schedule, options);
  return std::move(*schedule);
}

}  // namespace zoa::compiler::testing
