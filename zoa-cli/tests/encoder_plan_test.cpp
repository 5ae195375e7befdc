/*
 * Checks plan_document, which renders a compiler Schedule and its lowered exchange phases as one
 * JSON text, and exchange_totals, which sums the launch and cycle counts of those phases. One test
 * pins the exact text for a small hand-built schedule, and another checks the text of each
 * Sharding. Others check that empty lists and maps appear as [] and {}, and that the default
 * encoder's plan renders the same twice and matches nlohmann's two-space dump of itself. The last
 * checks that totals report overflow instead of wrapping.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "encoder/plan_document.h"
#include "zoa/compiler.h"
#include "zoa/compiler/lowering.h"
#include "zoa/exchange.h"

namespace zoa::cli::encoder {
namespace {

using namespace zoa::compiler;

// One record of every kind, with a tile map whose keys sort differently as text and as numbers.
Schedule small_schedule() {
  // One layout, one exchange phase and one compute phase, and two allocations, one Home and one
  // ExchangeStaging. The peak_sram keys 2 and 10 come out as "10" before "2".
  Schedule schedule;
  schedule.layouts = {Layout{TensorId{0}, {0, 1}, Sharding::Rows, 16}};
  schedule.phases = {
      Phase::Exchange{{Transfer{0, 1, TensorId{0}, 16}}},
      Phase::Compute{
          OpId{0},
          {KernelCommand{
              1, TensorId{1}, {TensorId{0}}, SpecializationKey{"gelu", {2, 3}, 1, "tail", 16}}}},
  };
  schedule.allocations = {
      Allocation{TensorId{0}, 0, 0x58000, 16, 0, 1, AllocationKind::Home{}},
      Allocation{TensorId{0}, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}},
  };
  schedule.tile_count = 2;
  schedule.peak_sram = {{2, 16}, {10, 32}};
  return schedule;
}

LoweredExchangePhase small_lowered_phase() {
  // The sender and receiver rows differ only in their second word (5 and 7), so the output shows
  // which row landed where.
  const exchange::Row sender = {0x41800003, 5, 0x43A00000, 0, 0, 0, 0, 0, 0};
  const exchange::Row receiver = {0x41800003, 7, 0x43A00000, 0, 0, 0, 0, 0, 0};
  LoweredExchangeEpoch epoch;
  epoch.groups = {LoweredExchangeGroup{10, {2}, TensorId{0}, 16, sender, {receiver}}};
  // Tile rows are keyed 2 and 10 for the same text-order check as peak_sram.
  epoch.tile_rows = {{2, receiver}, {10, sender}};
  epoch.cost = {1, 160, 4};
  return LoweredExchangePhase{0, {epoch}, {1, 160, 4}};
}

// The hex words appear in decimal: 0x41800003 as 1098907651, 0x43A00000 as 1134559232, 0x58000 as
// 360448 and 0x50000 as 327680. A Home allocation is a bare string, and an ExchangeStaging
// allocation is an object holding its phase.
TEST(EncoderPlanDocument, SortedKeysTwoSpaceLayoutNoFinalLineFeed) {
  const std::string document = plan_document(small_schedule(), {small_lowered_phase()});
  // Keys in byte order at every depth, tile maps keyed by decimal text ("10" before "2"), the row
  // start word in decimal, enumerations externally tagged, empty lists as [].
  const std::string expected = R"({
  "exchange": [
    {
      "cost": {
        "estimated_cycles": 160,
        "launches": 1,
        "payload_words": 4
      },
      "epochs": [
        {
          "cost": {
            "estimated_cycles": 160,
            "launches": 1,
            "payload_words": 4
          },
          "groups": [
            {
              "bytes": 16,
              "destination_tiles": [
                2
              ],
              "receivers": [
                [
                  1098907651,
                  7,
                  1134559232,
                  0,
                  0,
                  0,
                  0,
                  0,
                  0
                ]
              ],
              "sender": [
                1098907651,
                5,
                1134559232,
                0,
                0,
                0,
                0,
                0,
                0
              ],
              "source_tile": 10,
              "tensor": 0
            }
          ],
          "tile_rows": {
            "10": [
              1098907651,
              5,
              1134559232,
              0,
              0,
              0,
              0,
              0,
              0
            ],
            "2": [
              1098907651,
              7,
              1134559232,
              0,
              0,
              0,
              0,
              0,
              0
            ]
          }
        }
      ],
      "phase": 0
    }
  ],
  "schedule": {
    "allocations": [
      {
        "address": 360448,
        "kind": "Home",
        "live_from": 0,
        "live_until": 1,
        "size": 16,
        "tensor": 0,
        "tile": 0
      },
      {
        "address": 327680,
        "kind": {
          "ExchangeStaging": {
            "phase": 0
          }
        },
        "live_from": 0,
        "live_until": 1,
        "size": 16,
        "tensor": 0,
        "tile": 1
      }
    ],
    "layouts": [
      {
        "alignment": 16,
        "sharding": "Rows",
        "tensor": 0,
        "tiles": [
          0,
          1
        ]
      }
    ],
    "peak_sram": {
      "10": 32,
      "2": 16
    },
    "phases": [
      {
        "Exchange": {
          "transfers": [
            {
              "bytes": 16,
              "destination_tile": 1,
              "source_tile": 0,
              "tensor": 0
            }
          ]
        }
      },
      {
        "Compute": {
          "commands": [
            {
              "inputs": [
                0
              ],
              "output": 1,
              "specialization": {
                "alignment": 16,
                "operation": "gelu",
                "role": "tail",
                "shape": [
                  2,
                  3
                ],
                "worker_count": 1
              },
              "tile": 1
            }
          ],
          "op": 0
        }
      }
    ],
    "tile_count": 2
  }
})";
  // Whole-text equality also pins the closing brace with no line feed after it.
  EXPECT_EQ(document, expected);
}

TEST(EncoderPlanDocument, EveryShardingText) {
  struct Case {
    Sharding sharding;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Sharding::Replicated, "Replicated"},  // rank 1
      {Sharding::Rows, "Rows"},              // rank 2, not a weight
      {Sharding::Columns, "Columns"},        // a rank-2 weight, such as the encoder's wq
      {Sharding::Heads, "Heads"},            // rank 3 and more
  };
  Schedule schedule;
  for (std::uint64_t i = 0; i < cases.size(); ++i)
    schedule.layouts.push_back(Layout{TensorId{i}, {0}, cases[i].sharding, 16});
  // The document is parsed and only the sharding texts are compared, in the order the layouts were
  // added.
  const auto layouts = nlohmann::json::parse(plan_document(schedule, {}))["schedule"]["layouts"];
  ASSERT_EQ(layouts.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(layouts[i]["sharding"].get<std::string>(), cases[i].text);
  }
}

TEST(EncoderPlanDocument, EmptyListsAndMaps) {
  // Phase 3 has no epochs, and Schedule{} has no allocations, layouts or peak SRAM entries.
  LoweredExchangePhase empty_phase{3, {}, {}};
  const std::string document = plan_document(Schedule{}, {empty_phase});
  // The trailing comma in each search shows the empty value is followed by more keys, not cut off.
  EXPECT_NE(document.find(R"("epochs": [],)"), std::string::npos) << document;
  EXPECT_NE(document.find(R"("peak_sram": {},)"), std::string::npos) << document;
  EXPECT_NE(document.find(R"("allocations": [],)"), std::string::npos) << document;
  // The 19 characters are the brace, a line feed, two spaces, the 10-character quoted key, a
  // colon, a space, [] and a comma: 1+1+2+10+1+1+2+1.
  EXPECT_EQ(plan_document(Schedule{}, {}).substr(0, 19), "{\n  \"exchange\": [],");
}

TEST(EncoderPlanDocument, DefaultEncoderIsStableAndReserialisesToItself) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph);
  auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule);
  auto lowered = schedule->lower_exchanges(exchange::Topology::k410());
  ASSERT_TRUE(lowered);
  const std::string document = plan_document(*schedule, *lowered);
  // Rendering twice gives the same text, so nothing depends on hash order or other unstable state.
  EXPECT_EQ(plan_document(*schedule, *lowered), document);
  // Parsing and dumping with an indent of 2 gives back the same text. The layout therefore matches
  // nlohmann's sorted-key two-space dump exactly, including no final line feed.
  EXPECT_EQ(nlohmann::json::parse(document).dump(2), document);
  EXPECT_TRUE(document.starts_with("{\n  \"exchange\": ["));
  EXPECT_TRUE(document.ends_with("\n}"));
  EXPECT_LT(document.find("\"allocations\""), document.find("\"layouts\""));
  EXPECT_LT(document.find("\"peak_sram\""), document.find("\"phases\""));
  // A '.' anywhere would mean a floating-point value got into the document.
  EXPECT_EQ(document.find('.'), std::string::npos) << "no fractional number";
}

// Launches add up in 32 bits and cycles in 64 bits. Reaching the largest value is fine, but going
// one past it is an error: for example, 0xFFFFFFFF launches plus 1 fails, while 0xFFFFFFFE plus 1
// fits.
TEST(EncoderPlanDocument, ExchangeTotalsNeverWrap) {
  auto phase = [](std::uint32_t launches, std::uint64_t cycles) {
    return LoweredExchangePhase{0, {}, ExchangeCost{launches, cycles, 0}};
  };
  constexpr std::uint32_t most_launches = 0xFFFFFFFF;
  constexpr std::uint64_t most_cycles = 0xFFFFFFFFFFFFFFFF;
  struct Case {
    const char* name;
    std::vector<LoweredExchangePhase> phases;
    std::uint32_t launches;
    std::uint64_t cycles;
    const char* error;  // nullptr: the sums fit
  };
  const std::vector<Case> cases = {
      {"nothing lowered", {}, 0, 0, nullptr},
      {"two phases", {phase(1, 412), phase(2, 824)}, 3, 1236, nullptr},
      {"at the widths",
       {phase(most_launches - 1, most_cycles - 1), phase(1, 1)},
       most_launches,
       most_cycles,
       nullptr},
      {"one launch too many",
       {phase(most_launches, 0), phase(1, 0)},
       0,
       0,
       "encoder plan exchange launch count overflows"},
      {"one cycle too many",
       {phase(0, most_cycles), phase(0, 1)},
       0,
       0,
       "encoder plan exchange cycle count overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is a plain message, compared as a string, and a failed sum carries no partial
    // totals.
    auto totals = exchange_totals(c.phases);
    if (c.error) {
      ASSERT_FALSE(totals);
      EXPECT_EQ(totals.error(), c.error);
    } else {
      ASSERT_TRUE(totals) << totals.error();
      EXPECT_EQ(totals->launches, c.launches);
      EXPECT_EQ(totals->cycles, c.cycles);
    }
  }
}

}  // namespace
}  // namespace zoa::cli::encoder
