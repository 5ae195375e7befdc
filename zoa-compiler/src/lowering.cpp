/*
 * Lowers each exchange phase of a schedule into launches of multicasts. A phase's transfers are
 * merged into groups by source tile, tensor and byte size. Groups that share any tile conflict,
 * and a saturation-degree colouring splits them into epochs in which no two groups touch the same
 * tile. For each group, an epoch asks the topology for a multicast plan, patches the sender row
 * with the home address and the receiver rows with staging addresses from a RegionIndex built over
 * the schedule's allocations, and adds up costs with overflow checks. Phases without an exchange
 * are skipped but keep their schedule index.
 */
#include "zoa/compiler/lowering.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "zoa/support/checked.h"
#include "zoa/support/log.h"

namespace zoa::compiler {
namespace {

constexpr std::string_view log_target = "zoa_compiler";

// One multicast being formed: one source, one tensor piece, every tile that receives it.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  // Sorted ascending and free of duplicates once group_transfers finishes.
  std::vector<std::uint16_t> destinations;
};

// Transfers with equal keys merge. The same source and tensor with a different byte count make a
// separate group.
struct GroupKey {
  std::uint16_t source;
  std::uint64_t tensor;
  std::uint32_t bytes;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// Spreads small, regular numbers (tiles, tensor ids) over every bit of the hash.
constexpr std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    // Source fills the high 32 bits and bytes the low 32 bits of one word, which is mixed before
    // the tensor is folded in.
    return mix(key.tensor ^ mix((std::uint64_t{key.source} << 32) | key.bytes));
  }
};

// Where each tensor piece lives: the first home region of (tensor, tile) and the first staging
// region of (tensor, tile, phase) in allocation order. Lookups only; the maps are never walked.
struct RegionKey {
  std::uint64_t tensor;
  std::uint16_t tile;
  std::uint64_t phase;  // 0 for home regions
  friend bool operator==(const RegionKey&, const RegionKey&) = default;
};

struct RegionKeyHash {
  std::size_t operator()(const RegionKey& key) const noexcept {
    return mix(key.tensor ^ mix(key.phase ^ mix(key.tile)));
  }
};

class RegionIndex {
 public:
  // try_emplace keeps the first allocation for a key, so later regions for the same piece are
  // ignored. Allocations that are neither home nor staging are not indexed.
  explicit RegionIndex(const std::vector<Allocation>& allocations) {
    for (const Allocation& allocation : allocations) {
      if (allocation.kind.is_home()) {
        home_.try_emplace(RegionKey{allocation.tensor.value, allocation.tile, 0},
                          allocation.address);
      } else if (auto phase = allocation.kind.staging_phase()) {
        staging_.try_emplace(RegionKey{allocation.tensor.value, allocation.tile, *phase},
                             allocation.address);
      }
    }
  }

  // Home regions sit in their own map under phase 0, so they never collide with a staging region
  // for phase 0.
  std::optional<std::uint32_t> home(TensorId tensor, std::uint16_t tile) const {
    return find(home_, RegionKey{tensor.value, tile, 0});
  }
  std::optional<std::uint32_t> staging(TensorId tensor, std::uint16_t tile,
                                       std::uint64_t phase) const {
    return find(staging_, RegionKey{tensor.value, tile, phase});
  }

 private:
  using Map = std::unordered_map<RegionKey, std::uint32_t, RegionKeyHash>;
  static std::optional<std::uint32_t> find(const Map& map, const RegionKey& key) {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
  Map home_;
  Map staging_;
};

// Transfers of one source, tensor and size become one group, in the order groups are first seen.
std::vector<PendingGroup> group_transfers(const std::vector<Transfer>& transfers) {
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> index;
  for (const Transfer& transfer : transfers) {
    GroupKey key{transfer.source_tile, transfer.tensor.value, transfer.bytes};
    // try_emplace hands back the existing position for a known key, and a new key gets the next
    // group position.
    auto [found, inserted] = index.try_emplace(key, groups.size());
    if (inserted) {
      groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
    }
    groups[found->second].destinations.push_back(transfer.destination_tile);
  }
  // After deduplication, a tile listed twice receives only once, and back() is the highest
  // destination, which conflict_graph uses to size its table.
  for (PendingGroup& group : groups) {
    std::ranges::sort(group.destinations);
    auto [first, last] = std::ranges::unique(group.destinations);
    group.destinations.erase(first, last);
  }
  return groups;
}

// Two groups conflict exactly when their tile sets (source and destinations) meet, so the graph is
// built from the groups that touch each tile instead of from every pair of groups.
std::vector<std::vector<std::uint32_t>> conflict_graph(const std::vector<PendingGroup>& groups) {
  std::uint16_t highest_tile = 0;
  for (const PendingGroup& group : groups) {
    highest_tile = std::max(highest_tile, group.source);
    if (!group.destinations.empty())
      highest_tile = std::max(highest_tile, group.destinations.back());
  }
  // touching[t] lists every group whose source or destination is tile t. Its length is the highest
  // tile plus one, or zero when there are no groups.
  std::vector<std::vector<std::uint32_t>> touching(groups.empty() ? 0
                                                                  : std::size_t{highest_tile} + 1);
  for (std::uint32_t index = 0; index < groups.size(); ++index) {
    touching[groups[index].source].push_back(index);
    for (std::uint16_t tile : groups[index].destinations) touching[tile].push_back(index);
  }

  std::vector<std::vector<std::uint32_t>> adjacency(groups.size());
  // seen[j] == i + 1 when j is already a neighbour of i.
  std::vector<std::uint32_t> seen(groups.size(), 0);
  for (std::uint32_t index = 0; index < groups.size(); ++index) {
    auto visit = [&](std::uint16_t tile) {
      for (std::uint32_t other : touching[tile]) {
        // For example, group 0 (tile 1 to {2, 3}) and group 1 (tile 2 to {3}) meet on tiles 2 and
        // 3, but each is listed only once as the other's neighbour.
        if (other == index || seen[other] == index + 1) continue;
        seen[other] = index + 1;
        adjacency[index].push_back(other);
      }
    };
    visit(groups[index].source);
    for (std::uint16_t tile : groups[index].destinations) visit(tile);
  }
  return adjacency;
}

// A growable set of small colour numbers.
class ColourSet {
 public:
  // Colour c is bit c % 64 of word c / 64; for example, colour 70 is bit 6 of word 1.
  bool contains(std::size_t colour) const {
    std::size_t word = colour / 64;
    return word < words_.size() && ((words_[word] >> (colour % 64)) & 1) != 0;
  }
  void insert(std::size_t colour) {
    std::size_t word = colour / 64;
    if (word >= words_.size()) words_.resize(word + 1, 0);
    words_[word] |= std::uint64_t{1} << (colour % 64);
  }
  std::size_t smallest_absent() const {
    for (std::size_t word = 0; word < words_.size(); ++word) {
      // countr_one counts the trailing set bits of the first word that is not full. For example, a
      // word 0 of 0b1011 gives colour 2. If every word is full, the answer is the first colour
      // past them.
      if (words_[word] != ~std::uint64_t{0}) return word * 64 + std::countr_one(words_[word]);
    }
    return words_.size() * 64;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// Saturation-degree colouring. The next group is the uncoloured one with the greatest key
// (saturation, degree, smaller source, smaller tensor); the highest index breaks remaining ties.
// Saturation is kept up to date as neighbours are coloured, so each pass costs a set lookup
// instead of a rescan of every group.
std::vector<std::size_t> colour_groups(const std::vector<PendingGroup>& groups,
                                       const std::vector<std::vector<std::uint32_t>>& adjacency) {
  struct Candidate {
    std::size_t saturation;
    std::size_t degree;
    std::uint16_t source;
    std::uint64_t tensor;
    std::uint32_t index;
  };
  // Orders candidates best first.
  auto better = [](const Candidate& a, const Candidate& b) {
    // Swapping the operands on saturation, degree and index puts larger values first, while source
    // and tensor compare normally so smaller ones come first. The set's first element is therefore
    // the best candidate. The index keeps every pair of keys distinct.
    return std::tuple(b.saturation, b.degree, a.source, a.tensor, b.index) <
           std::tuple(a.saturation, a.degree, b.source, b.tensor, a.index);
  };
  std::set<Candidate, decltype(better)> queue(better);
  std::vector<std::size_t> saturation(groups.size(), 0);
  std::vector<ColourSet> neighbour_colours(groups.size());
  std::vector<std::optional<std::size_t>> colours(groups.size());
  auto candidate = [&](std::uint32_t index) {
    return Candidate{saturation[index], adjacency[index].size(), groups[index].source,
                     groups[index].tensor.value, index};
  };
  for (std::uint32_t index = 0; index < groups.size(); ++index) queue.insert(candidate(index));

  while (!queue.empty()) {
    const std::uint32_t chosen = queue.begin()->index;
    queue.erase(queue.begin());
    // The smallest colour not held by any coloured neighbour means groups sharing a tile never
    // share an epoch. It also means every colour below the chosen one is already in use nearby.
    const std::size_t colour = neighbour_colours[chosen].smallest_absent();
    colours[chosen] = colour;
    for (std::uint32_t neighbour : adjacency[chosen]) {
      // Saturation counts distinct neighbouring colours, so a repeated colour does not raise it
      // again. Coloured neighbours have already left the queue.
      if (colours[neighbour] || neighbour_colours[neighbour].contains(colour)) continue;
      // The set is ordered on saturation, so the candidate must be erased under its old key before
      // the change and reinserted under the new one.
      queue.erase(candidate(neighbour));
      neighbour_colours[neighbour].insert(colour);
      ++saturation[neighbour];
      queue.insert(candidate(neighbour));
    }
  }

  std::vector<std::size_t> result;
  result.reserve(groups.size());
  // The queue empties only after every group has been coloured, so each optional holds a value.
  for (const auto& colour : colours) result.push_back(*colour);
  return result;
}

Result<LoweredExchangeEpoch> lower_epoch(const std::vector<PendingGroup>& groups,
                                         const std::vector<std::uint32_t>& members,
                                         std::size_t phase_index, const RegionIndex& regions,
                                         const exchange::Topology& topology) {
  LoweredExchangeEpoch epoch;
  // Each epoch costs one launch.
  epoch.cost.launches = 1;
  for (std::uint32_t member : members) {
    const PendingGroup& group = groups[member];
    // Sizes must be whole, non-zero 4-byte words: 12 bytes is 3 words, and 10 bytes is refused.
    if (group.bytes == 0 || group.bytes % 4 != 0) {
      return std::unexpected(CompileError::graph(
          fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
    }
    const std::uint32_t words = group.bytes / 4;
    auto source_address = regions.home(group.tensor, group.source);
    if (!source_address) {
      return std::unexpected(CompileError::memory(fmt::format(
          "missing source allocation for tensor {} on tile {}", group.tensor.value, group.source)));
    }
    // The plan's receivers are read by position, with receivers[i] serving as the row for
    // destinations[i] in both loops below.
    auto plan = topology.multicast(group.source, group.destinations, words, 0);
    if (!plan) return std::unexpected(CompileError(plan.error()));
    if (auto patched = exchange::patch_sender_address(plan->sender, *source_address); !patched) {
      return std::unexpected(CompileError(patched.error()));
    }
    for (std::size_t i = 0; i < group.destinations.size(); ++i) {
      const std::uint16_t destination = group.destinations[i];
      // Receivers write into the staging region for this phase's schedule index, while the sender
      // reads from its tile's home region.
      auto staging = regions.staging(group.tensor, destination, phase_index);
      if (!staging) {
        return std::unexpected(
            CompileError::memory(fmt::format("missing staging allocation for tensor {} on tile {}",
                                             group.tensor.value, destination)));
      }
      if (auto patched = exchange::patch_multicast_receiver_address(plan->receivers[i], *staging);
          !patched) {
        return std::unexpected(CompileError(patched.error()));
      }
    }

    // emplace keeps any earlier row for a tile. The colouring keeps groups with a shared tile out
    // of the same epoch, so each tile gets one row.
    epoch.tile_rows.emplace(group.source, plan->sender);
    for (std::size_t i = 0; i < group.destinations.size(); ++i) {
      epoch.tile_rows.emplace(group.destinations[i], plan->receivers[i]);
    }
    // The epoch's estimate is the largest group's word count plus the launch overhead, not a sum.
    // Two groups of 8 and 3 words give 8 plus the overhead.
    epoch.cost.estimated_cycles = std::max(epoch.cost.estimated_cycles,
                                           std::uint64_t{words} + exchange_launch_overhead_cycles);
    auto payload = checked_add<std::uint64_t>(epoch.cost.payload_words, words);
    if (!payload)
      return std::unexpected(CompileError::graph("exchange payload word count overflows"));
    epoch.cost.payload_words = *payload;
    epoch.groups.push_back(LoweredExchangeGroup{
        .source_tile = group.source,
        .destination_tiles = group.destinations,
        .tensor = group.tensor,
        .bytes = group.bytes,
        .sender = plan->sender,
        .receivers = std::move(plan->receivers),
    });
  }
  return epoch;
}

Result<LoweredExchangePhase> lower_phase(const std::vector<Transfer>& transfers,
                                         std::size_t phase_index, const RegionIndex& regions,
                                         const exchange::Topology& topology) {
  // Transfers are validated before grouping, and the phase fails with the first error found.
  if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
  const std::vector<PendingGroup> groups = group_transfers(transfers);
  const std::vector<std::size_t> colours = colour_groups(groups, conflict_graph(groups));

  std::size_t colour_count = 0;
  // Because colours are dense from 0, the count is the highest colour plus one and no epoch is
  // empty; for example, colours {0, 1, 0} give two epochs.
  for (std::size_t colour : colours) colour_count = std::max(colour_count, colour + 1);
  std::vector<std::vector<std::uint32_t>> epoch_groups(colour_count);
  for (std::uint32_t index = 0; index < groups.size(); ++index) {
    epoch_groups[colours[index]].push_back(index);
  }

  LoweredExchangePhase lowered;
  lowered.phase = phase_index;
  // The phase needs one launch per epoch, and that count must fit in 32 bits.
  auto launches = checked_cast<std::uint32_t>(colour_count);
  if (!launches) {
    return std::unexpected(
        CompileError::graph(fmt::format("exchange phase {} needs too many launches", phase_index)));
  }
  lowered.cost.launches = *launches;
  for (const auto& members : epoch_groups) {
    auto epoch = lower_epoch(groups, members, phase_index, regions, topology);
    if (!epoch) return std::unexpected(epoch.error());
    // Epoch cycles are summed across the phase, whereas groups within an epoch take the maximum.
    auto cycles = checked_add(lowered.cost.estimated_cycles, epoch->cost.estimated_cycles);
    auto words = checked_add(lowered.cost.payload_words, epoch->cost.payload_words);
    if (!cycles || !words) {
      return std::unexpected(
          CompileError::graph(fmt::format("exchange phase {} cost overflows", phase_index)));
    }
    lowered.cost.estimated_cycles = *cycles;
    lowered.cost.payload_words = *words;
    lowered.epochs.push_back(std::move(*epoch));
  }
  return lowered;
}

}  // namespace

// True when the two groups share any tile: the same source, either source among the other's
// destinations, or a common destination. This is the relation that conflict_graph derives through
// its per-tile lists.
bool exchange_groups_conflict(std::uint16_t left_source,
                              std::span<const std::uint16_t> left_destinations,
                              std::uint16_t right_source,
                              std::span<const std::uint16_t> right_destinations) {
  if (left_source == right_source) return true;
  if (std::ranges::find(left_destinations, right_source) != left_destinations.end()) return true;
  if (std::ranges::find(right_destinations, left_source) != right_destinations.end()) return true;
  return std::ranges::any_of(left_destinations, [&](std::uint16_t tile) {
    return std::ranges::find(right_destinations, tile) != right_destinations.end();
  });
}

exchange::Row LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  auto found = tile_rows.find(tile);
  // A tile with no part in the epoch gets idle_row.
  return found == tile_rows.end() ? idle_row : found->second;
}

std::expected<std::vector<LoweredExchangePhase>, CompileError> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
  // The topology must cover at least as many tiles as the schedule uses.
  if (topology.tile_count() < tile_count) {
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }
  const RegionIndex regions(allocations);
  std::vector<LoweredExchangePhase> lowered;
  std::uint32_t launches = 0;
  for (std::size_t index = 0; index < phases.size(); ++index) {
    const Phase::Exchange* exchange = phases[index].exchange();
    // Skipped phases still advance index, so staging lookups and reported phase numbers use
    // schedule positions.
    if (exchange == nullptr) continue;
    auto phase = lower_phase(exchange->transfers, index, regions, topology);
    if (!phase) return std::unexpected(phase.error());
    // The running launch total feeds only the log line, but its overflow still fails the whole
    // lowering.
    auto total = checked_add(launches, phase->cost.launches);
    if (!total) return std::unexpected(CompileError::graph("exchange launch count overflows"));
    launches = *total;
    lowered.push_back(std::move(*phase));
  }
  log::info(log_target, "lowered exchange schedule",
            {log::integer("phases", static_cast<std::uint64_t>(lowered.size())),
             log::integer("launches", launches)});
  return lowered;
}

}  // namespace zoa::compiler
