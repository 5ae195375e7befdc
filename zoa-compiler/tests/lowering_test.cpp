/*
 * Tests Schedule::lower_exchanges on the k410 topology, which turns each Exchange phase into
 * epochs of multicast groups with per-tile rows and costs. Fixtures build schedules by hand,
 * placing home and staging regions at addresses that decode distinctly. lower() checks every
 * result with expect_sound_lowering before each test's own checks. literal_colouring restates the
 * epoch-colouring rule naively and is compared with the lowering on pseudo-random phases. Other
 * cases pin region lookup, error messages and the order in which errors are met.
 */
#include "zoa/compiler/lowering.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lowering_checks.h"
#include "zoa/compiler.h"
#include "zoa/exchange.h"
#include "zoa/support/log.h"

namespace zoa::compiler {
namespace {

using testing::expect_sound_lowering;
using Tiles = std::vector<std::uint16_t>;

Transfer transfer(std::uint16_t from, std::uint16_t to, std::uint64_t tensor, std::uint32_t bytes) {
  return Transfer{from, to, TensorId{tensor}, bytes};
}

// A phase that is not an exchange. Lowering skips it, but it still takes up a phase index.
Phase compute_phase(std::uint64_t op) { return Phase::Compute{OpId{op}, {}}; }

// Where the fixtures place regions, so that tests can tell them apart in decoded rows.
std::uint32_t home_address(std::uint64_t tensor) {
  // Homes sit 0x400 apart from 0x58000, so tensor 1 is at 0x58400. Large tensor ids would pass the
  // send field's 0x100000 limit, which is why the whole-topology test moves them.
  return 0x58000 + static_cast<std::uint32_t>(tensor) * 0x400;
}
// Staging regions sit 16 bytes apart from 0x50000, so tile 3 is at 0x50030. Every tile below 2048
// stays under 0x58000.
std::uint32_t staging_address(std::uint16_t tile) { return 0x50000 + std::uint32_t{tile} * 16; }

// A schedule of the given phases with a home region for every (tensor, source) and a staging region
// for every (tensor, destination, phase) that the transfers name.
Schedule schedule_with_regions(std::vector<Phase> phases, std::uint16_t tile_count = 64) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  schedule.phases = std::move(phases);
  std::set<std::tuple<std::uint64_t, std::uint16_t>> homes;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Exchange* exchange = schedule.phases[p].exchange();
    if (!exchange) continue;
    for (const Transfer& t : exchange->transfers) {
      // Only the first transfer of a tensor from a tile makes its home. Every transfer, even to a
      // repeated destination, makes a staging region tied to phase p that spans p to p + 1.
      if (homes.emplace(t.tensor.value, t.source_tile).second) {
        schedule.allocations.push_back(Allocation{t.tensor, t.source_tile,
                                                  home_address(t.tensor.value), t.bytes, 0, 0,
                                                  AllocationKind::Home{}});
      }
      schedule.allocations.push_back(Allocation{t.tensor, t.destination_tile,
                                                staging_address(t.destination_tile), t.bytes, p,
                                                p + 1, AllocationKind::ExchangeStaging{p}});
    }
  }
  return schedule;
}

Schedule single_exchange(std::vector<Transfer> transfers, std::uint16_t tile_count = 64) {
  return schedule_with_regions({Phase::Exchange{std::move(transfers)}}, tile_count);
}

const exchange::Topology& k410() {
  // Built once on first use and shared by every test. It has 1472 tiles, as
  // TopologyMustCoverTheScheduleTiles shows.
  static const exchange::Topology topology = exchange::Topology::k410();
  return topology;
}

std::vector<LoweredExchangePhase> lower(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(k410());
  // On failure the EXPECT records it and an empty list is returned, so the caller's size ASSERT
  // stops the test. A success is first checked against every general property.
  EXPECT_TRUE(lowered) << lowered.error().message();
  if (!lowered) return {};
  expect_sound_lowering(schedule, *lowered);
  return *lowered;
}

// (source, tensor, bytes) of each group of each epoch.
using GroupName = std::tuple<std::uint16_t, std::uint64_t, std::uint32_t>;
// Drops rows and destinations, leaving only which groups landed in which epoch and in what order.
std::vector<std::vector<GroupName>> epoch_names(const LoweredExchangePhase& phase) {
  std::vector<std::vector<GroupName>> names;
  for (const auto& epoch : phase.epochs) {
    auto& list = names.emplace_back();
    for (const auto& group : epoch.groups)
      list.emplace_back(group.source_tile, group.tensor.value, group.bytes);
  }
  return names;
}

TEST(ExchangeGroupsConflict, SharedTileInAnyRoleConflicts) {
  struct Case {
    const char* name;
    std::uint16_t left_source;
    Tiles left;
    std::uint16_t right_source;
    Tiles right;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"same source", 4, {5}, 4, {6}, true},
      {"left sends to the right source", 0, {1}, 1, {2}, true},
      {"right sends to the left source", 1, {2}, 0, {1}, true},
      {"shared destination", 4, {5, 9}, 7, {2, 5}, true},
      {"disjoint", 0, {1}, 2, {3}, false},
      {"disjoint multicasts", 0, {1, 2, 3}, 4, {5, 6, 7}, false},
      {"no destinations", 0, {}, 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both argument orders must agree, because conflict is symmetric. Only a shared tile matters,
    // so two groups with different sources and no destinations never conflict.
    EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right), c.conflict);
    EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left), c.conflict);
  }
}

TEST(LowerExchanges, LogsPhaseAndLaunchCounts) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* line;
  };
  // Launches count epochs across all phases. 0->1 and 1->2 conflict through tile 1 and need two
  // epochs, and the last phase needs one, giving 3.
  const std::vector<Case> cases = {
      {"no exchange phases", schedule_with_regions({compute_phase(0), compute_phase(1)}),
       "lowered exchange schedule phases=0 launches=0"},
      {"two phases, three epochs",
       schedule_with_regions({Phase::Exchange{{transfer(0, 1, 1, 16), transfer(1, 2, 2, 16)}},
                              compute_phase(0), Phase::Exchange{{transfer(3, 4, 3, 16)}}}),
       "lowered exchange schedule phases=2 launches=3"},
  };
  log::Config config;
  config.colour = false;
  // Capture runs with colour off so the plain text can be searched. Lines accumulate until
  // cleared, hence the clear before each case.
  log::CaptureForTests capture(config, "T");
  std::string& captured = capture.lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured.clear();
    ASSERT_TRUE(c.schedule.lower_exchanges(k410()));
    EXPECT_NE(captured.find(c.line), std::string::npos) << captured;
  }
  // A failed lowering logs nothing.
  captured.clear();
  // A transfer to its own source fails, and the log must stay empty.
  EXPECT_FALSE(single_exchange({transfer(0, 0, 1, 16)}).lower_exchanges(k410()));
  EXPECT_EQ(captured, "");
}

TEST(LowerExchanges, PhasesWithoutGroups) {
  // No Exchange phase at all: nothing to lower.
  EXPECT_TRUE(lower(schedule_with_regions({compute_phase(0)})).empty());

  // An empty Exchange phase still lowers, under its index among all phases.
  auto lowered =
      lower(schedule_with_regions({compute_phase(0), Phase::Exchange{}, compute_phase(1)}));
  ASSERT_EQ(lowered.size(), 1u);
  EXPECT_EQ(lowered[0].phase, 1u);
  EXPECT_TRUE(lowered[0].epochs.empty());
  EXPECT_EQ(lowered[0].cost, ExchangeCost{});
}

TEST(LowerExchanges, TopologyMustCoverTheScheduleTiles) {
  // 1472 is the topology's tile count, so one more tile is refused.
  Schedule schedule = single_exchange({transfer(0, 1, 1, 16)}, 1472);
  EXPECT_TRUE(schedule.lower_exchanges(k410()));
  schedule.tile_count = 1473;
  auto lowered = schedule.lower_exchanges(k410());
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().message(), "invalid graph: exchange topology has too few tiles");
}

TEST(LowerExchanges, GroupsTransfersOfOneSourceTensorAndSize) {
  // Two transfers of one piece make one multicast whose destinations, and so receiver rows, are
  // ascending whatever the transfer order.
  auto lowered = lower(single_exchange({transfer(0, 5, 1, 16), transfer(0, 3, 1, 16)}));
  ASSERT_EQ(lowered.size(), 1u);
  ASSERT_EQ(lowered[0].epochs.size(), 1u);
  const auto& group = lowered[0].epochs[0].groups.at(0);
  EXPECT_EQ(group.destination_tiles, (Tiles{3, 5}));
  EXPECT_EQ(testing::decoded_receive_address(group.receivers.at(0)), staging_address(3) / 4);
  EXPECT_EQ(testing::decoded_receive_address(group.receivers.at(1)), staging_address(5) / 4);

  // The same tensor in two sizes makes two groups, which conflict through their source.
  lowered = lower(single_exchange({transfer(0, 1, 1, 16), transfer(0, 2, 1, 32)}));
  // (0, 1, 16) and (0, 1, 32) are separate groups, and because they share tile 0 they need two
  // epochs.
  EXPECT_EQ(epoch_names(lowered.at(0)).size(), 2u);
}

TEST(LowerExchanges, ColouringOrder) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::vector<std::vector<GroupName>> epochs;
  };
  // The uncoloured group with the highest saturation goes first, where saturation is the number of
  // distinct epochs among its coloured conflicting groups. Ties are broken by degree, then smaller
  // source, then smaller tensor, and a full tie goes to the later group. Each group takes the
  // lowest epoch that none of its conflicting groups holds.
  const std::vector<Case> cases = {
      // The first group conflicts with both others (same source; shared destination 5) and goes
      // first; the other two tie on saturation and degree and the smaller source goes next.
      {"saturation, degree and source",
       {transfer(4, 5, 1, 16), transfer(4, 6, 2, 16), transfer(7, 5, 3, 16)},
       {{{4, 1, 16}}, {{4, 2, 16}, {7, 3, 16}}}},
      // Equal on every part of the key: the later group is coloured first.
      {"full tie", {transfer(0, 1, 1, 16), transfer(0, 2, 1, 32)}, {{{0, 1, 32}}, {{0, 1, 16}}}},
      // Equal source: the smaller tensor wins.
      {"tensor breaks the tie",
       {transfer(0, 1, 2, 16), transfer(0, 2, 1, 16)},
       {{{0, 1, 16}}, {{0, 2, 16}}}},
      // The first group's destination is the second's source.
      {"chain", {transfer(0, 1, 1, 16), transfer(1, 2, 2, 16)}, {{{0, 1, 16}}, {{1, 2, 16}}}},
      {"disjoint pairs share an epoch",
       {transfer(0, 1, 1, 16), transfer(2, 3, 2, 16)},
       {{{0, 1, 16}, {2, 2, 16}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lowered = lower(single_exchange(c.transfers));
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_EQ(epoch_names(lowered[0]), c.epochs);
  }
}

TEST(LowerExchanges, TileRowsAndIdleRow) {
  // The two groups are disjoint and share one epoch. tile_rows lists all four tiles in ascending
  // order, whatever the group order.
  auto lowered = lower(single_exchange({transfer(0, 1, 1, 16), transfer(2, 3, 2, 16)}));
  const LoweredExchangeEpoch& epoch = lowered.at(0).epochs.at(0);
  Tiles keys;
  for (const auto& [tile, row] : epoch.tile_rows) keys.push_back(tile);
  EXPECT_EQ(keys, (Tiles{0, 1, 2, 3}));
  EXPECT_EQ(epoch.row_for(2), epoch.groups.at(1).sender);
  EXPECT_EQ(epoch.row_for(3), epoch.groups.at(1).receivers.at(0));
  // Any tile without a row in the epoch, even one beyond the topology, gets this fixed idle row.
  const exchange::Row idle = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(epoch.row_for(4), idle);
  EXPECT_EQ(epoch.row_for(65535), idle);
}

TEST(LowerExchanges, Costs) {
  // Epoch 0 moves one 16-word group; epoch 1 groups of 4 and 8 words, each reading from a tile that
  // receives in epoch 0.
  auto lowered = lower(single_exchange({transfer(0, 1, 1, 64), transfer(0, 3, 1, 64),
                                        transfer(1, 4, 2, 16), transfer(3, 5, 3, 32)}));
  ASSERT_EQ(lowered.size(), 1u);
  ASSERT_EQ(lowered[0].epochs.size(), 2u);
  // Each epoch is one launch. Cycles are the largest group's words plus 156, and payload sums
  // group words with a multicast counted once. Epoch 0 has 64 / 4 = 16 words, so 172 cycles. Epoch
  // 1 has 4 and 8 words, so 8 + 156 = 164 cycles and 12 words, and the phase sums the two epochs.
  EXPECT_EQ(lowered[0].epochs[0].cost, (ExchangeCost{1, 172, 16}));
  EXPECT_EQ(lowered[0].epochs[1].cost, (ExchangeCost{1, 164, 12}));
  EXPECT_EQ(lowered[0].cost, (ExchangeCost{2, 336, 28}));
}

TEST(LowerExchanges, StagingAddressAtTheWindowTop) {
  Schedule schedule = single_exchange({transfer(0, 1, 1, 16)});
  // 0x57FFC is the last word below 0x58000, the first staging address that is refused.
  schedule.allocations.back().address = 0x57FFC;
  auto lowered = lower(schedule);
  EXPECT_EQ(
      testing::decoded_receive_address(lowered.at(0).epochs.at(0).groups.at(0).receivers.at(0)),
      0x57FFCu / 4);
}

TEST(LowerExchanges, TakesTheFirstMatchingRegionInListOrder) {
  // Tensor 1 goes from tile 0 to tile 1 in phases 0 and 2. Decoys around the regions that count:
  // a home on the destination and a staging region on the source (wrong kind), staging regions of
  // the other phase listed first, and later duplicates of every region.
  Schedule schedule;
  schedule.tile_count = 64;
  schedule.phases = {Phase::Exchange{{transfer(0, 1, 1, 16)}}, compute_phase(0),
                     Phase::Exchange{{transfer(0, 1, 1, 16)}}};
  auto home = [](std::uint16_t tile, std::uint32_t address) {
    return Allocation{TensorId{1}, tile, address, 16, 0, 2, AllocationKind::Home{}};
  };
  auto staging = [](std::uint16_t tile, std::uint64_t phase, std::uint32_t address) {
    return Allocation{TensorId{1}, tile, address, 16, phase, phase + 1,
                      AllocationKind::ExchangeStaging{phase}};
  };
  // Lookup keys on tensor, tile and kind, and on the phase for staging, and the first listed
  // region for a key wins. Phase 0 therefore gets home 0x58000 and staging 0x50200, and phase 2
  // gets the same home with staging 0x50100.
  schedule.allocations = {
      home(1, 0x5A000),        // a home, but on the destination
      staging(0, 0, 0x50500),  // a staging region, but on the source
      staging(1, 2, 0x50100),  // phase 2's, listed before phase 0's
      home(0, 0x58000),
      staging(1, 0, 0x50200),
      home(0, 0x59000),        // later duplicates
      staging(1, 0, 0x50300),
      staging(1, 2, 0x50400),
  };
  auto lowered = lower(schedule);
  ASSERT_EQ(lowered.size(), 2u);
  struct Expected {
    std::size_t phase;
    std::uint32_t send;
    std::uint32_t receive;
  };
  // The phase 2 result is the second lowered entry but keeps its own index, 2.
  const Expected expected[] = {{0, 0x58000, 0x50200}, {2, 0x58000, 0x50100}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(::testing::Message() << "phase " << expected[i].phase);
    EXPECT_EQ(lowered[i].phase, expected[i].phase);
    const LoweredExchangeGroup& group = lowered[i].epochs.at(0).groups.at(0);
    EXPECT_EQ(testing::decoded_send_base(group.sender), expected[i].send / 4);
    EXPECT_EQ(testing::decoded_receive_address(group.receivers.at(0)), expected[i].receive / 4);
  }
}

TEST(LowerExchanges, Failures) {
  using Adjust = std::function<void(Schedule&)>;
  // Erases every allocation of that tensor, tile and kind, duplicates included.
  auto remove_region = [](std::uint64_t tensor, std::uint16_t tile, bool home) {
    return [=](Schedule& s) {
      std::erase_if(s.allocations, [&](const Allocation& a) {
        return a.tensor.value == tensor && a.tile == tile && a.kind.is_home() == home;
      });
    };
  };
  // Moves every matching region, so a duplicate cannot mask the bad address.
  auto set_address = [](std::uint64_t tensor, std::uint16_t tile, bool home,
                        std::uint32_t address) {
    return [=](Schedule& s) {
      for (Allocation& a : s.allocations) {
        if (a.tensor.value == tensor && a.tile == tile && a.kind.is_home() == home)
          a.address = address;
      }
    };
  };
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    Adjust adjust;
    const char* message;
  };
  // 16596 bytes is 4149 words, one past the 4148-word limit. Tile 1500 is beyond the 1472 tiles;
  // as a source it is reported as out of range, as a destination as a bad receiver set. The
  // unencodable addresses are a home off a 4-byte boundary, a home at 0x100000, and staging
  // outside 0x50000 up to but not including 0x58000. A staging region relabelled to phase 1 does
  // not serve phase 0.
  const std::vector<Case> cases = {
      {"transfer to its own source",
       {transfer(0, 0, 1, 16)},
       nullptr,
       "invalid graph: invalid exchange transfer"},
      {"empty transfer",
       {transfer(0, 1, 1, 0)},
       nullptr,
       "invalid graph: invalid exchange transfer"},
      {"two sends to one region",
       {transfer(0, 5, 1, 16), transfer(0, 3, 1, 16), transfer(0, 5, 1, 16)},
       nullptr,
       "invalid graph: multiple sends target one tensor region in an epoch"},
      // Checked before any region is looked up: the schedule has none.
      {"piece of 6 bytes",
       {transfer(0, 1, 4, 6)},
       [](Schedule& s) { s.allocations.clear(); },
       "invalid graph: tensor 4 exchange size is not whole words"},
      {"no home region",
       {transfer(2, 9, 4, 16)},
       remove_region(4, 2, true),
       "SRAM allocation failed: missing source allocation for tensor 4 on tile 2"},
      {"4149 words",
       {transfer(0, 1, 1, 16596)},
       nullptr,
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {"source outside the topology",
       {transfer(1500, 1, 1, 16)},
       nullptr,
       "exchange lowering failed: logical tile 1500 is out of range"},
      {"destination outside the topology",
       {transfer(0, 1500, 1, 16)},
       nullptr,
       "exchange lowering failed: invalid multicast receiver set"},
      {"home region not word-aligned",
       {transfer(0, 1, 1, 16)},
       set_address(1, 0, true, 0x58002),
       "exchange lowering failed: tile address 0x58002 is not encodable"},
      {"home region beyond the send field",
       {transfer(0, 1, 1, 16)},
       set_address(1, 0, true, 0x100000),
       "exchange lowering failed: tile address 0x100000 is not encodable"},
      {"no staging region",
       {transfer(0, 9, 4, 16)},
       remove_region(4, 9, false),
       "SRAM allocation failed: missing staging allocation for tensor 4 on tile 9"},
      {"staging region of another phase",
       {transfer(0, 9, 4, 16)},
       [](Schedule& s) { s.allocations.back().kind = AllocationKind::ExchangeStaging{1}; },
       "SRAM allocation failed: missing staging allocation for tensor 4 on tile 9"},
      {"staging region at the window end",
       {transfer(0, 1, 1, 16)},
       set_address(1, 1, false, 0x58000),
       "exchange lowering failed: tile address 0x58000 is not encodable"},
      {"staging region below the window",
       {transfer(0, 1, 1, 16)},
       set_address(1, 1, false, 0x4FFFC),
       "exchange lowering failed: tile address 0x4fffc is not encodable"},
      // Destinations are handled in ascending order.
      {"lowest destination without staging is named",
       {transfer(0, 5, 1, 16), transfer(0, 3, 1, 16)},
       [&](Schedule& s) {
         std::erase_if(s.allocations, [](const Allocation& a) { return !a.kind.is_home(); });
       },
       "SRAM allocation failed: missing staging allocation for tensor 1 on tile 3"},
      {"lower unencodable destination first",
       {transfer(0, 5, 1, 16), transfer(0, 3, 1, 16)},
       [&](Schedule& s) {
         // Tile 3's staging is unencodable and tile 5's is missing. The ascending walk reaches
         // tile 3 first.
         set_address(1, 3, false, 0x58000)(s);
         remove_region(1, 5, false)(s);
       },
       "exchange lowering failed: tile address 0x58000 is not encodable"},
      // Errors come in colour order: the later group (32 bytes) is coloured first, so its missing
      // staging region is met before the earlier group's odd size.
      {"colour order, not group order",
       {transfer(0, 1, 1, 6), transfer(0, 2, 1, 32)},
       remove_region(1, 2, false),
       "SRAM allocation failed: missing staging allocation for tensor 1 on tile 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = single_exchange(c.transfers);
    if (c.adjust) c.adjust(schedule);
    auto lowered = schedule.lower_exchanges(k410());
    ASSERT_FALSE(lowered);
    EXPECT_EQ(lowered.error().message(), c.message);
  }
}

// The colouring exactly as the rule reads, one full rescan per pass, to hold the lowering's
// incremental bookkeeping against.
std::vector<std::vector<GroupName>> literal_colouring(const std::vector<Transfer>& transfers) {
  struct Group {
    std::uint16_t source;
    std::uint64_t tensor;
    std::uint32_t bytes;
    Tiles destinations;
  };
  // Groups keep first-appearance order and collect destinations in transfer order.
  std::vector<Group> groups;
  for (const Transfer& t : transfers) {
    auto found = std::ranges::find_if(groups, [&](const Group& g) {
      return g.source == t.source_tile && g.tensor == t.tensor.value && g.bytes == t.bytes;
    });
    if (found == groups.end()) {
      groups.push_back({t.source_tile, t.tensor.value, t.bytes, {t.destination_tile}});
    } else {
      found->destinations.push_back(t.destination_tile);
    }
  }
  const std::size_t n = groups.size();
  // conflict[i][i] stays false, so a group is never its own neighbour.
  std::vector<std::vector<bool>> conflict(n, std::vector<bool>(n, false));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      conflict[i][j] = i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                                          groups[j].source, groups[j].destinations);
    }
  }
  std::vector<std::optional<std::size_t>> colour(n);
  // Each pass colours exactly one group, so n passes colour all of them.
  for (std::size_t pass = 0; pass < n; ++pass) {
    std::optional<std::size_t> best;
    std::tuple<std::size_t, std::size_t, int, std::int64_t> best_key;
    for (std::size_t i = 0; i < n; ++i) {
      if (colour[i]) continue;
      std::set<std::size_t> seen;
      std::size_t degree = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (!conflict[i][j]) continue;
        ++degree;
        if (colour[j]) seen.insert(*colour[j]);
      }
      // Negating source and tensor makes the smaller value the larger key. seen counts distinct
      // colours, not coloured neighbours.
      auto key =
          std::tuple(seen.size(), degree, -int{groups[i].source}, -std::int64_t(groups[i].tensor));
      // >= lets a later group with an equal key replace the current best, which is the full-tie
      // rule.
      if (!best || key >= best_key) {
        best = i;
        best_key = key;
      }
    }
    std::size_t c = 0;
    // Finds the smallest colour that no conflicting group holds. It is at most the group's degree.
    for (;; ++c) {
      bool used = false;
      for (std::size_t j = 0; j < n; ++j) used = used || (conflict[*best][j] && colour[j] == c);
      if (!used) break;
    }
    colour[*best] = c;
  }
  std::vector<std::vector<GroupName>> epochs;
  // Within an epoch, groups appear in group order.
  for (std::size_t i = 0; i < n; ++i) {
    if (epochs.size() <= *colour[i]) epochs.resize(*colour[i] + 1);
    epochs[*colour[i]].emplace_back(groups[i].source, groups[i].tensor, groups[i].bytes);
  }
  return epochs;
}

TEST(LowerExchanges, ColouringMatchesTheRuleOnMixedPhases) {
  // Pseudo-random phases over few tiles, tensors and sizes, so that groups multicast, conflict and
  // tie often.
  std::uint64_t state = 12345;
  // A fixed-seed linear congruential step, so every run sees the same phases. The top 31 bits of
  // the state are used.
  auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<Transfer> transfers;
    std::set<std::pair<std::uint16_t, std::uint64_t>> targets;
    // 4 to 23 tiles and 0 to 39 attempted transfers, each of tensor 1 to 4 with 16 or 32 bytes.
    const std::uint64_t tiles = 4 + next(20);
    const std::uint64_t count = next(40);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto from = static_cast<std::uint16_t>(next(tiles));
      auto to = static_cast<std::uint16_t>(next(tiles));
      std::uint64_t tensor = 1 + next(4);
      // Skips self-transfers, which lowering refuses. Skipping a second send of a tensor into the
      // same tile keeps two sends off one region.
      if (from == to || !targets.emplace(to, tensor).second) continue;
      transfers.push_back(transfer(from, to, tensor, next(2) == 0 ? 16 : 32));
    }
    auto lowered = lower(single_exchange(transfers));
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_EQ(epoch_names(lowered[0]), literal_colouring(transfers));
  }
}

TEST(LowerExchanges, EncoderAtEveryTileCount) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  // Every tile count from 1 to 64 must compile and lower. Lowering the same schedule twice must
  // give equal results.
  for (std::uint16_t tiles = 1; tiles <= 64; ++tiles) {
    SCOPED_TRACE(::testing::Message() << tiles << " tiles");
    CompilerOptions options;
    options.tile_count = tiles;
    auto schedule = compile(*graph, options);
    ASSERT_TRUE(schedule) << schedule.error().message();
    auto first = lower(*schedule);
    EXPECT_EQ(lower(*schedule), first);
  }
}

TEST(LowerExchanges, WholeTopologyRingAndFanOut) {
  struct Case {
    const char* name;
    std::uint16_t reach;  // every tile sends its own tensor to the next `reach` tiles
  };
  for (const Case& c : {Case{"ring", 1}, Case{"fan-out to 64", 64}}) {
    SCOPED_TRACE(c.name);
    std::vector<Transfer> transfers;
    // Tile t sends its own tensor t, 16 words, to tiles t + 1 through t + reach, wrapping at 1472.
    for (std::uint16_t tile = 0; tile < 1472; ++tile) {
      for (std::uint16_t step = 1; step <= c.reach; ++step) {
        transfers.push_back(
            transfer(tile, static_cast<std::uint16_t>((tile + step) % 1472), tile, 64));
      }
    }
    Schedule schedule = single_exchange(std::move(transfers), 1472);
    // Keep every home inside the send word's reach.
    for (Allocation& a : schedule.allocations) {
      // 0x58000 + 64 t stays below the 0x100000 limit for all 1472 tiles, reaching at most
      // 0x6EFC0; home_address would not stay below it.
      if (a.kind.is_home()) a.address = 0x58000 + (a.tile * 64);
    }
    auto lowered = lower(schedule);
    ASSERT_EQ(lowered.size(), 1u);
    // Tile t appears in its own group and in the groups of the reach tiles before it. All of these
    // share t and so conflict pairwise, so those reach + 1 groups need as many epochs.
    EXPECT_GE(lowered[0].epochs.size(), std::size_t{c.reach} + 1u);
  }
}

}  // namespace
}  // namespace zoa::compiler
