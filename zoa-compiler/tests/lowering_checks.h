// Checks of lowered exchange phases that do not trust the lowering: they recompute from the
// schedule what every epoch, group, row and cost must satisfy.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "zoa/compiler.h"
#include "zoa/compiler/lowering.h"

namespace zoa::compiler::testing {

// The base word address a sender row reads from: the field of its first send word.
inline std::optional<std::uint32_t> decoded_send_base(const exchange::Row& row) {
  for (std::uint32_t word : row) {
    if ((word & 0xF8000000u) == 0x78000000u) return (word >> 3) & 0x3FFFFu;
  }
  return std::nullopt;
}

// The word address a multicast receiver row stores to: the c field of its marked delay_pic word.
inline std::optional<std::uint32_t> decoded_receive_address(const exchange::Row& row) {
  for (std::uint32_t word : row) {
    if ((word & 0xFC014000u) == 0x60014000u) return word & 0x3FFFFu;
  }
  return std::nullopt;
}

// The address of the first allocation of each (tensor, tile, kind), in allocation order.
class FirstRegions {
 public:
  explicit FirstRegions(const Schedule& schedule) {
    for (const Allocation& a : schedule.allocations) {
      std::uint64_t phase = a.kind.staging_phase().value_or(0);
      first_.try_emplace(std::tuple(a.tensor.value, a.tile, a.kind.is_home(), phase), a.address);
    }
  }
  std::optional<std::uint32_t> home(TensorId tensor, std::uint16_t tile) const {
    return find(std::tuple(tensor.value, tile, true, std::uint64_t{0}));
  }
  std::optional<std::uint32_t> staging(TensorId tensor, std::uint16_t tile,
                                       std::uint64_t phase) const {
    return find(std::tuple(tensor.value, tile, false, phase));
  }

 private:
  using Key = std::tuple<std::uint64_t, std::uint16_t, bool, std::uint64_t>;
  std::optional<std::uint32_t> find(const Key& key) const {
    auto found = first_.find(key);
    if (found == first_.end()) return std::nullopt;
    return found->second;
  }
  std::map<Key, std::uint32_t> first_;
};

// Every property a lowering of `schedule` must have: one lowered phase per Exchange phase; groups
// that cover exactly the phase's transfers; no two groups of an epoch sharing a tile; each tile's
// row filed under it; rows that read from the home region and write to the phase's staging region;
// costs that add up.
inline void expect_sound_lowering(const Schedule& schedule,
                                  const std::vector<LoweredExchangePhase>& lowered) {
  std::vector<std::size_t> exchange_phases;
  for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
    if (schedule.phases[i].exchange()) exchange_phases.push_back(i);
  }
  ASSERT_EQ(lowered.size(), exchange_phases.size());
  const FirstRegions regions(schedule);
  for (std::size_t p = 0; p < lowered.size(); ++p) {
    const LoweredExchangePhase& phase = lowered[p];
    SCOPED_TRACE(::testing::Message() << "phase " << phase.phase);
    ASSERT_EQ(phase.phase, exchange_phases[p]);

    using Piece = std::tuple<std::uint16_t, std::uint16_t, std::uint64_t, std::uint32_t>;
    std::set<Piece> expected;
    for (const Transfer& t : schedule.phases[phase.phase].exchange()->transfers) {
      expected.emplace(t.source_tile, t.destination_tile, t.tensor.value, t.bytes);
    }
    std::set<Piece> covered;
    ExchangeCost total;
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
      const LoweredExchangeEpoch& epoch = phase.epochs[e];
      SCOPED_TRACE(::testing::Message() << "epoch " << e);
      EXPECT_FALSE(epoch.groups.empty());
      ExchangeCost cost{1, 0, 0};
      std::set<std::uint16_t> tiles;
      for (std::size_t g = 0; g < epoch.groups.size(); ++g) {
        const LoweredExchangeGroup& group = epoch.groups[g];
        SCOPED_TRACE(::testing::Message()
                     << "group from " << group.source_tile << " tensor " << group.tensor.value);
        EXPECT_TRUE(std::ranges::is_sorted(group.destination_tiles));
        EXPECT_EQ(std::ranges::adjacent_find(group.destination_tiles),
                  group.destination_tiles.end());
        ASSERT_EQ(group.receivers.size(), group.destination_tiles.size());

        auto home = regions.home(group.tensor, group.source_tile);
        ASSERT_TRUE(home);
        EXPECT_EQ(decoded_send_base(group.sender), *home / 4);
        EXPECT_EQ(epoch.tile_rows.at(group.source_tile), group.sender);
        // A tile used twice in one epoch means two conflicting groups share it.
        EXPECT_TRUE(tiles.insert(group.source_tile).second) << "source tile used twice";
        for (std::size_t d = 0; d < group.destination_tiles.size(); ++d) {
          const std::uint16_t tile = group.destination_tiles[d];
          auto staging = regions.staging(group.tensor, tile, phase.phase);
          ASSERT_TRUE(staging) << "destination " << tile;
          EXPECT_EQ(decoded_receive_address(group.receivers[d]), *staging / 4)
              << "destination " << tile;
          EXPECT_EQ(epoch.tile_rows.at(tile), group.receivers[d]) << "destination " << tile;
          EXPECT_TRUE(tiles.insert(tile).second) << "destination " << tile << " used twice";
          EXPECT_TRUE(
              covered.emplace(group.source_tile, tile, group.tensor.value, group.bytes).second)
              << "destination " << tile << " served twice";
        }
        const std::uint64_t words = group.bytes / 4;
        cost.estimated_cycles = std::max(cost.estimated_cycles, words + 156);
        cost.payload_words += words;
      }
      EXPECT_EQ(epoch.tile_rows.size(), tiles.size());
      EXPECT_EQ(epoch.cost, cost);
      total.launches += cost.launches;
      total.estimated_cycles += cost.estimated_cycles;
      total.payload_words += cost.payload_words;
    }
    EXPECT_EQ(covered, expected);
    EXPECT_EQ(phase.cost, total);
  }
}

}  // namespace zoa::compiler::testing
