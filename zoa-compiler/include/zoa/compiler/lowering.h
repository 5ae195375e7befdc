// Exchange lowering: every Exchange phase of a schedule becomes a list of epochs, each a set of
// multicast groups that share no tile and so can run in one exchange launch, with every tile's
// patched instruction row and a cost estimate. `Schedule::lower_exchanges` is defined here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "zoa/compiler.h"
#include "zoa/exchange.h"

namespace zoa::compiler {

// The row of a tile that takes no part in an epoch: it waits and ends.
inline constexpr exchange::Row idle_row = {
    0x40C00000, 0x41800001, exchange::row_end_word, 0, 0, 0, 0, 0, 0};

// Fixed cycles an exchange launch spends beyond one cycle per word moved.
inline constexpr std::uint64_t exchange_launch_overhead_cycles = 156;

struct ExchangeCost {
  std::uint32_t launches = 0;  // 1 per epoch
  std::uint64_t estimated_cycles = 0;
  std::uint64_t payload_words = 0;  // counted once per group, however many destinations

  friend bool operator==(const ExchangeCost&, const ExchangeCost&) = default;
};

// One multicast of one epoch.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending, each once
  TensorId tensor;
  std::uint32_t bytes = 0;  // a whole number of words
  exchange::Row sender{};
  std::vector<exchange::Row> receivers;  // in the order of destination_tiles

  friend bool operator==(const LoweredExchangeGroup&, const LoweredExchangeGroup&) = default;
};

// Groups that run together in one launch.
struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;
  std::map<std::uint16_t, exchange::Row> tile_rows;  // sender and receiver rows by tile
  ExchangeCost cost;

  // The tile's row, or the idle row when the tile neither sends nor receives in this epoch.
  exchange::Row row_for(std::uint16_t tile) const;

  friend bool operator==(const LoweredExchangeEpoch&, const LoweredExchangeEpoch&) = default;
};

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index in Schedule::phases
  std::vector<LoweredExchangeEpoch> epochs;  // colour 0 first
  ExchangeCost cost;                         // field-wise sum of the epochs' costs

  friend bool operator==(const LoweredExchangePhase&, const LoweredExchangePhase&) = default;
};

// True when two groups may not share an epoch: they have a tile in common, as sources, as
// destinations or one's source among the other's destinations.
bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations);

}  // namespace zoa::compiler
