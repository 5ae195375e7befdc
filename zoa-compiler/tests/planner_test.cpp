#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schedule_checks.h"
#include "synthetic_graph.h"
#include "zoa/compiler.h"

namespace zoa::compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

const Allocation* find(const Schedule& s, std::uint64_t tensor, std::uint16_t tile,
                       AllocationKind kind = AllocationKind::Home{}) {
  for (const auto& a : s.allocations) {
    if (a.tensor.value == tensor && a.tile == tile && a.kind == kind) return &a;
  }
  return nullptr;
}

TEST(PlannerEncoder, TileZeroOfTheDefaultEncoder) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  auto s = testing::compile_checked(*graph, CompilerOptions{});
  struct Row {
    const char* name;
    std::uint32_t address;
    std::uint64_t live_from;
    std::uint64_t live_until;
  };
  // Closed lifetimes: wq (last read in phase 1) and q (written in phase 1) never share bytes,
  // while k (from phase 2) reuses wq's bytes. ffn_residual, the output, stays to phase 17, one
  // past the last.
  const std::vector<Row> table = {
      {"input", 0x58000, 0, 10},
      {"wq", 0x58400, 0, 1},
      {"wk", 0x58800, 0, 2},
      {"wv", 0x58C00, 0, 3},
      {"wo", 0x59000, 0, 9},
      {"w1", 0x59400, 0, 13},
      {"w2", 0x59800, 0, 15},
      {"norm1", 0x59C00, 0, 3},
      {"q", 0x5A000, 1, 5},
      {"k", 0x58400, 2, 4},
      {"v", 0x58800, 3, 8},
      {"k_transpose", 0x58C00, 4, 5},
      {"attention_scores", 0x58400, 5, 6},
      {"attention_softmax", 0x58C00, 6, 8},
      {"attention_context", 0x58400, 8, 9},
      {"attention_projection", 0x58800, 9, 10},
      {"attention_residual", 0x58400, 10, 16},
      {"norm2", 0x58000, 11, 13},
      {"ffn_up", 0x58800, 13, 14},
      {"ffn_gelu", 0x58000, 14, 15},
      {"ffn_down", 0x58800, 15, 16},
      {"ffn_residual", 0x58000, 16, 17},
  };
  ASSERT_EQ(table.size(), graph->tensors.size());
  for (std::size_t t = 0; t < table.size(); ++t) {
    SCOPED_TRACE(table[t].name);
    ASSERT_EQ(graph->tensors[t].name, table[t].name);
    const auto* a = find(s, t, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->address, table[t].address);
    EXPECT_EQ(a->size, 1024u);
    EXPECT_EQ(a->live_from, table[t].live_from);
    EXPECT_EQ(a->live_until, table[t].live_until);
  }

  const auto* staged = find(s, 13, 7, AllocationKind::ExchangeStaging{7});
  ASSERT_NE(staged, nullptr);
  EXPECT_EQ(staged->address, 0x50000u);
  EXPECT_EQ(staged->size, 1024u);
  EXPECT_EQ(staged->live_from, 7u);
  EXPECT_EQ(staged->live_until, 8u);

  // Homes in tensor then tile order, then staging regions in phase then transfer order.
  std::size_t first_staging = 0;
  while (first_staging < s.allocations.size() && s.allocations[first_staging].kind.is_home()) {
    ++first_staging;
  }
  EXPECT_EQ(s.allocations.size() - first_staging, 4u + 24u);
  for (std::size_t i = 1; i < first_staging; ++i) {
    const auto& a = s.allocations[i - 1];
    const auto& b = s.allocations[i];
    EXPECT_TRUE(a.tensor < b.tensor || (a.tensor == b.tensor && a.tile < b.tile)) << i;
  }
  for (std::size_t i = first_staging; i < s.allocations.size(); ++i) {
    EXPECT_FALSE(s.allocations[i].kind.is_home()) << i;
  }
}

// x -> a -> b, b read again in phase 3; "dead" reads b in phase 2 and nothing reads it.
TEST(PlannerLifetimes, UnreadOperationOutputLivesThroughItsPhase) {
  Graph g;
  auto x = g.input("x", {256});
  auto a = g.gelu("a", x);
  auto b = g.gelu("b", *a);
  auto dead = g.gelu("dead", *b);
  auto c = g.gelu("c", *b);
  ASSERT_TRUE(dead && c);
  ASSERT_TRUE(g.mark_output(*c).has_value());
  CompilerOptions options;
  auto s = testing::compile_checked(g, options);

  const auto* b_home = find(s, b->value, 0);
  const auto* dead_home = find(s, dead->value, 0);
  ASSERT_TRUE(b_home && dead_home);
  EXPECT_EQ(b_home->live_from, 1u);
  EXPECT_EQ(b_home->live_until, 3u);
  EXPECT_EQ(dead_home->live_from, 2u);
  EXPECT_EQ(dead_home->live_until, 2u);
  // The device writes "dead" in phase 2 while b is still to be read: they must not share bytes.
  EXPECT_NE(dead_home->address, b_home->address);
}

TEST(PlannerLifetimes, UnreadInputsAndWeightsLiveAtPhaseZero) {
  Graph g;
  auto x = g.input("x", {256});
  g.weight("unused", {4, 512});  // 2 tiles
  auto y = g.gelu("y", x);
  ASSERT_TRUE(y.has_value());
  ASSERT_TRUE(g.mark_output(*y).has_value());
  auto s = testing::compile_checked(g, CompilerOptions{});
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    const auto* unused = find(s, 1, tile);
    ASSERT_NE(unused, nullptr) << tile;
    EXPECT_EQ(unused->live_from, 0u);
    EXPECT_EQ(unused->live_until, 0u);
  }
  const auto* out = find(s, y->value, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->live_until, 1u);  // one past the last phase
}

// One home tensor x [256] read by an op laid out on two tiles, so tile 1 stages a 1 KiB piece.
Graph staged_pair() {
  Graph g;
  auto x = g.input("x", {1, 256});
  auto y = g.op("y", OpKind::Gelu{}, {x}, {2, 256});
  EXPECT_TRUE(y.has_value());
  EXPECT_TRUE(g.mark_output(*y).has_value());
  return g;
}

TEST(PlannerWindows, LimitsAndOverflow) {
  struct Case {
    std::string label;
    CompilerOptions options;
    Graph graph;
    std::string error;  // empty: fits
  };
  auto opts = [](std::uint32_t exchange_limit, std::uint32_t data_base, std::uint32_t data_limit) {
    CompilerOptions o;
    o.exchange_limit = exchange_limit;
    o.data_base = data_base;
    o.data_limit = data_limit;
    return o;
  };
  Graph chain;  // x and gelu(x) both live in phase 0
  {
    auto x = chain.input("x", {256});
    auto y = chain.gelu("y", x);
    EXPECT_TRUE(chain.mark_output(*y).has_value());
  }
  // The data window of staged_pair needs 2 KiB on tile 0 (x, y) and 1 KiB on tile 1.
  std::vector<Case> cases = {
      {"data window exactly full", opts(0x58000, 0x58000, 0x58800), staged_pair(), ""},
      {"data window one byte short", opts(0x58000, 0x58000, 0x587FF), staged_pair(),
       "SRAM allocation failed: tile 0 exceeds data limit allocating y"},
      {"exchange window exactly full", opts(0x50400, 0x58000, 0xE0000), staged_pair(), ""},
      {"exchange window one byte short", opts(0x503FF, 0x58000, 0xE0000), staged_pair(),
       "SRAM allocation failed: tile 1 exceeds data limit allocating tensor 0 exchange staging"},
      {"region passes the address space", opts(0x58000, 0xFFFFFF00, 0xFFFFFFFF), chain,
       "SRAM allocation failed: address overflow"},
      // x ends at 0xFFFFFFF1; y must go above it, and 0xFFFFFFF1 rounded up to 16 is 2^32.
      {"rounding past the address space", opts(0x58000, 0xFFFFFBF1, 0xFFFFFFFF), chain,
       "SRAM allocation failed: address overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = compile(c.graph, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      testing::expect_sound_schedule(*s, c.options);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind, CompileErrorKind::Memory);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(PlannerWindows, UnalignedBaseIsUsedAsIs) {
  Graph g;
  auto x = g.input("x", {255});  // 1,020 bytes, rounded to 1,024
  auto y = g.gelu("y", x);
  ASSERT_TRUE(g.mark_output(*y).has_value());
  CompilerOptions options;
  options.data_base = 0x58004;
  auto s = testing::compile_checked(g, options);
  ASSERT_EQ(s.allocations.size(), 2u);
  EXPECT_EQ(s.allocations[0].address, 0x58004u);
  EXPECT_EQ(s.allocations[0].size, 1024u);
  EXPECT_EQ(s.allocations[1].address, 0x58410u);  // 0x58404 rounded up to 16
  EXPECT_EQ(s.peak_sram.at(0), 0x58410u + 1024 - 0x50000);
}

TEST(PlannerStaging, OneRegionPerTensorTileAndPhase) {
  auto g = staged_pair();
  CompilerOptions options;
  auto layouts = std::vector<Layout>{choose_layout(g.tensors[0], 64), choose_layout(g.tensors[1], 64)};
  Transfer piece{.source_tile = 0, .destination_tile = 1, .tensor = TensorId{0}, .bytes = 1000};
  std::vector<Phase> phases = {
      Phase::Exchange{{piece, piece}},
      Phase::Compute{OpId{0}, {}},
      Phase::Exchange{{piece}},
  };
  auto allocations = plan_memory(g, layouts, phases, options);
  ASSERT_TRUE(allocations.has_value()) << allocations.error().message();
  std::vector<Allocation> staging;
  for (const auto& a : *allocations) {
    if (!a.kind.is_home()) staging.push_back(a);
  }
  ASSERT_EQ(staging.size(), 2u);
  EXPECT_EQ(staging[0].kind, AllocationKind(AllocationKind::ExchangeStaging{0}));
  EXPECT_EQ(staging[0].size, 1008u);  // 1,000 rounded up to 16
  EXPECT_EQ(staging[0].address, 0x50000u);
  EXPECT_EQ(staging[1].kind, AllocationKind(AllocationKind::ExchangeStaging{2}));
  EXPECT_EQ(staging[1].live_from, 2u);
  EXPECT_EQ(staging[1].live_until, 3u);
  // Phase 0's region is live through phase 1 only, so phase 2's region reuses its bytes.
  EXPECT_EQ(staging[1].address, 0x50000u);
  testing::expect_sound_allocations(*allocations, options);
  testing::expect_first_fit(*allocations, options);
}

TEST(PlannerInputs, IdsThatNameNothingAreRefused) {
  auto g = staged_pair();
  auto layouts = std::vector<Layout>{choose_layout(g.tensors[0], 64), choose_layout(g.tensors[1], 64)};
  struct Case {
    std::string label;
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
  };
  std::vector<Case> cases = {
      {"layout missing", {layouts[0]}, {}},
      {"unknown op", layouts, {Phase::Compute{OpId{5}, {}}}},
      {"unknown transferred tensor", layouts, {Phase::Exchange{{Transfer{0, 1, TensorId{9}, 16}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto allocations = plan_memory(g, c.layouts, c.phases, CompilerOptions{});
    ASSERT_FALSE(allocations.has_value());
    EXPECT_EQ(allocations.error().message(), "invalid graph: schedule does not match its graph");
  }
}

TEST(PlannerSynthetic, SchedulesAreSoundAndFirstFit) {
  struct Case {
    std::size_t ops;
    std::uint64_t seed;
    std::uint16_t tiles;
    std::uint32_t data_base;
  };
  const testing::SyntheticShape dims{{1, 4, 16, 32}, {16, 64, 256}};
  const std::vector<Case> cases = {
      {40, 1, 1, 0x58000}, {40, 2, 3, 0x58000},  {60, 3, 8, 0x58004},
      {80, 4, 16, 0x58000}, {120, 5, 64, 0x5800C}, {200, 6, 64, 0x58000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " tiles " << c.tiles);
    auto g = testing::synthetic_graph(c.ops, c.seed, dims);
    CompilerOptions options;
    options.tile_count = c.tiles;
    options.data_base = c.data_base;
    auto s = testing::compile_checked(g, options);
    ASSERT_FALSE(s.allocations.empty());
  }
}

// Through compile, staging and home regions never meet (their windows are disjoint) and Exchange
// phases are never adjacent. Called directly, the planner must still place exactly as first fit
// does when homes and staging regions share one window and one Exchange phase follows another, so
// that staging regions of neighbouring phases overlap in lifetime.
TEST(PlannerSynthetic, SharedWindowAndBackToBackExchanges) {
  const testing::SyntheticShape dims{{1, 4, 16, 32}, {16, 64, 256}};
  struct Case {
    std::uint64_t seed;
    std::uint16_t tiles;
  };
  for (const Case c : std::vector<Case>{{11, 4}, {12, 16}, {13, 64}}) {
    SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " tiles " << c.tiles);
    auto g = testing::synthetic_graph(60, c.seed, dims);
    CompilerOptions options;
    options.tile_count = c.tiles;
    auto s = testing::compile_checked(g, options);
    std::vector<Phase> phases;
    std::size_t exchanges = 0;
    for (const auto& phase : s.phases) {
      if (phase.exchange() != nullptr) {
        phases.push_back(phase);
        ++exchanges;
      }
      phases.push_back(phase);
    }
    ASSERT_GT(exchanges, 0u);
    options.exchange_base = 0x50000;
    options.exchange_limit = 0xE0000;
    options.data_base = 0x50000;
    options.data_limit = 0xE0000;
    auto allocations = plan_memory(g, s.layouts, phases, options);
    ASSERT_TRUE(allocations.has_value()) << allocations.error().message();
    testing::expect_sound_allocations(*allocations, options);
    testing::expect_first_fit(*allocations, options);
  }
}

}  // namespace
}  // namespace zoa::compiler
