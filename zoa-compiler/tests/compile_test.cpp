/*
 * Tests the public compiler entry points with gtest. It covers option validation, layout choice,
 * worker counts and operation names, transfer validation, phase construction, size limits, the
 * schedule built for the default encoder and the log events of a compile. Most tests are tables of
 * cases, each labelled with SCOPED_TRACE so that a failure names its case. Successful compiles go
 * through testing::compile_checked or testing::expect_sound_schedule from schedule_checks.h.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "schedule_checks.h"
#include "zoa/compiler.h"
#include "zoa/support/log.h"

namespace zoa::compiler {
namespace {

using Shape = std::vector<std::uint64_t>;

// EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's fatal assertions can only appear in
// functions returning void. A failed mark_output is recorded, and the graph is still returned.
Graph single_output(Shape shape) {
  Graph g;
  auto x = g.input("x", std::move(shape));
  EXPECT_TRUE(g.mark_output(x).has_value());
  return g;
}

// Each case changes one or two fields of the default options. Valid cases must compile and pass
// the soundness check. Every invalid case must fail with the same generic message, so the test
// does not tell which rule refused it.
TEST(CompilerOptionsCheck, WindowsAndTileCount) {
  struct Case {
    std::string label;
    CompilerOptions options;
    bool valid;
  };
  CompilerOptions d;
  // Takes d by value, so each case starts from the untouched defaults.
  auto with = [&](auto change) {
    auto o = d;
    change(o);
    return o;
  };
  std::vector<Case> cases = {
      {"defaults", d, true},
      {"exchange limit equal to data base",
       with([](auto& o) {
         // Windows that only touch, with the exchange limit equal to the data base, are accepted.
         o.exchange_limit = 0x56000;
         o.data_base = 0x56000;
       }),
       true},
      {"unaligned bounds", with([](auto& o) { o.data_base = 0x58001; }), true},
      {"data limit past the tile window", with([](auto& o) { o.data_limit = 0xFFFFFFFF; }), true},
      {"exchange limit 0x58001",
       with([](auto& o) {
         o.exchange_limit = 0x58001;
         o.data_base = 0x59000;
       }),
       false},
      {"exchange base 0x4FFFF", with([](auto& o) { o.exchange_base = 0x4FFFF; }), false},
      {"empty exchange window", with([](auto& o) { o.exchange_base = o.exchange_limit; }), false},
      {"windows overlap", with([](auto& o) { o.data_base = 0x57FFF; }), false},
      {"empty data window", with([](auto& o) { o.data_limit = o.data_base; }), false},
      {"no tiles", with([](auto& o) { o.tile_count = 0; }), false},
  };
  auto g = single_output({4});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto schedule = compile(g, c.options);
    if (c.valid) {
      ASSERT_TRUE(schedule.has_value()) << schedule.error().message();
      testing::expect_sound_schedule(*schedule, c.options);
    } else {
      ASSERT_FALSE(schedule.has_value());
      EXPECT_EQ(schedule.error().message(), "invalid graph: invalid compiler options");
    }
  }
}

// The graph has no outputs and the tile count is 0. The reported error is the graph one, so the
// graph is checked before the options.
TEST(CompilerOptionsCheck, GraphIsValidatedFirst) {
  Graph g;
  g.input("x", {4});
  CompilerOptions options;
  options.tile_count = 0;
  auto schedule = compile(g, options);
  ASSERT_FALSE(schedule.has_value());
  EXPECT_EQ(schedule.error().message(), "invalid graph: graph has no outputs");
}

// Across all cases, tiles are numbered 0 upward in order and alignment is 16. Pieces hold 4-byte
// elements: 256 elements make 1024 bytes, and 257 elements make 1028 bytes split into two 514-byte
// pieces. In the capped case, 65536 bytes go to only 4 tiles, at 16384 each.
TEST(ChooseLayout, TilesAndSharding) {
  struct Case {
    std::string label;
    Shape shape;
    TensorKind kind;
    std::uint16_t tile_count;
    std::size_t tiles;
    Sharding sharding;
    std::uint64_t local_bytes;
  };
  std::vector<Case> cases = {
      {"256 elements fill one piece", {256}, TensorKind::Input, 64, 1, Sharding::Replicated, 1024},
      {"257 elements need two", {257}, TensorKind::Input, 64, 2, Sharding::Replicated, 514},
      {"one element", {1}, TensorKind::Intermediate, 64, 1, Sharding::Replicated, 4},
      {"rank 2 weight", {64, 64}, TensorKind::Weight, 64, 16, Sharding::Columns, 1024},
      {"rank 2 input", {32, 64}, TensorKind::Input, 64, 8, Sharding::Rows, 1024},
      {"rank 2 intermediate", {32, 64}, TensorKind::Intermediate, 64, 8, Sharding::Rows, 1024},
      {"rank 2 output", {32, 64}, TensorKind::Output, 64, 8, Sharding::Rows, 1024},
      {"rank 3 weight", {4, 4, 4}, TensorKind::Weight, 64, 1, Sharding::Heads, 256},
      {"rank 3 input", {8, 32, 64}, TensorKind::Input, 64, 64, Sharding::Heads, 1024},
      {"capped by tile count", {16384}, TensorKind::Input, 4, 4, Sharding::Replicated, 16384},
      {"uneven split rounds up", {3, 341}, TensorKind::Input, 2, 2, Sharding::Rows, 2046},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Graph g;
    auto id = g.tensor("t", c.shape, c.kind);
    const auto& tensor = g.tensors[id.value];
    auto layout = choose_layout(tensor, c.tile_count);
    EXPECT_EQ(layout.tensor, id);
    ASSERT_EQ(layout.tiles.size(), c.tiles);
    // The layout must use tiles 0 to n-1, in order.
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) EXPECT_EQ(layout.tiles[i], i);
    EXPECT_EQ(layout.sharding, c.sharding);
    EXPECT_EQ(layout.alignment, 16u);
    EXPECT_EQ(local_bytes(tensor, layout), c.local_bytes);
  }
}

// Worker count follows the element count, not the rank: 95 elements give 1, and 96 elements give 6
// whether shaped {96} or {8, 12}. The payloads in the name table only serve to build each OpKind.
TEST(KernelHelpers, WorkerCountAndOperationNames) {
  Graph g;
  EXPECT_EQ(worker_count(g.tensors[g.input("a", {95}).value]), 1);
  EXPECT_EQ(worker_count(g.tensors[g.input("b", {96}).value]), 6);
  EXPECT_EQ(worker_count(g.tensors[g.input("c", {8, 12}).value]), 6);

  std::vector<std::pair<OpKind, std::string_view>> names = {
      {OpKind::MatMul{}, "matmul"},         {OpKind::Add{}, "add"},
      {OpKind::Mul{}, "mul"},               {OpKind::Reshape{{1}}, "reshape"},
      {OpKind::Transpose{{0}}, "transpose"}, {OpKind::LayerNorm{1.0F}, "layer_norm"},
      {OpKind::Softmax{0}, "softmax"},      {OpKind::Gelu{}, "gelu"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);
}

// The first fault in list order decides the error, as the last two cases show: swapping the order
// of an invalid transfer and a duplicate changes the message. Duplicates are keyed by destination
// and tensor, whatever the source or byte count.
TEST(ValidateTransfers, FirstFaultDecides) {
  // Arguments go in the order source, destination, tensor, bytes.
  auto t = [](std::uint16_t source, std::uint16_t destination, std::uint64_t tensor,
              std::uint32_t bytes) { return Transfer{source, destination, TensorId{tensor}, bytes}; };
  struct Case {
    std::string label;
    std::vector<Transfer> transfers;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"distinct regions", {t(0, 1, 3, 16), t(0, 2, 3, 16), t(1, 2, 4, 16)}, ""},
      {"to itself", {t(3, 3, 1, 16)}, "invalid graph: invalid exchange transfer"},
      {"no bytes", {t(0, 1, 1, 0)}, "invalid graph: invalid exchange transfer"},
      {"two sends to one region", {t(0, 5, 1, 16), t(0, 3, 1, 16), t(0, 5, 1, 16)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"other sources, same region", {t(0, 5, 1, 16), t(2, 5, 1, 32)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"duplicate before invalid", {t(0, 5, 1, 16), t(0, 5, 1, 16), t(2, 2, 1, 16)},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"invalid before duplicate", {t(0, 5, 1, 16), t(2, 2, 1, 16), t(0, 5, 1, 16)},
       "invalid graph: invalid exchange transfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = validate_transfers(c.transfers);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

// Only x, on 1 tile, must be spread to the 4-tile output, so a single exchange phase comes first.
// It holds one transfer per missing tile, 1 to 3, each 1024 bytes, the whole of x. The three
// compute phases then follow in op order.
TEST(CompilePhases, TransfersOnlyWhereTheInputHasFewerTiles) {
  // x: 1 tile, y: 4 tiles, w: weight on 4 tiles (Columns).
  Graph g;
  auto x = g.input("x", {1, 256});
  auto y = g.input("y", {4, 256});
  auto w = g.weight("w", {4, 256});
  auto spread = g.op("spread", OpKind::Mul{}, {x, y}, {4, 256});    // x 1 -> 4 tiles
  auto narrow = g.op("narrow", OpKind::Gelu{}, {y}, {1, 256});      // more tiles than output
  auto sharded = g.op("sharded", OpKind::Add{}, {*spread, w}, {4, 256});  // same tiles, Columns
  ASSERT_TRUE(spread && narrow && sharded);
  ASSERT_TRUE(g.mark_output(*sharded).has_value());
  ASSERT_TRUE(g.mark_output(*narrow).has_value());

  CompilerOptions options;
  options.tile_count = 8;
  auto s = testing::compile_checked(g, options);
  ASSERT_EQ(s.phases.size(), 4u);
  const auto* exchange = s.phases[0].exchange();
  ASSERT_NE(exchange, nullptr);
  ASSERT_EQ(exchange->transfers.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    const auto& transfer = exchange->transfers[i];
    EXPECT_EQ(transfer.source_tile, 0);
    EXPECT_EQ(transfer.destination_tile, i + 1);
    EXPECT_EQ(transfer.tensor, x);
    EXPECT_EQ(transfer.bytes, 1024u);
  }
  // No further exchange appears, so neither narrow (reading y, which has more tiles) nor sharded
  // (reading w on the same tiles) adds transfers.
  for (std::size_t p = 1; p < 4; ++p) ASSERT_NE(s.phases[p].compute(), nullptr) << p;
  EXPECT_EQ(s.phases[1].compute()->op, OpId{0});
  EXPECT_EQ(s.phases[2].compute()->op, OpId{1});
  EXPECT_EQ(s.phases[3].compute()->op, OpId{2});
  EXPECT_EQ(s.tile_count, 8);
}

// Each output tile gets one command. The last tile gets role "tail" and the rest "body". The key
// carries the full tensor shape, and worker count follows element count: 1024 elements give 6, 95
// give 1.
TEST(CompilePhases, KernelCommandsPerOutputTile) {
  Graph g;
  auto x = g.input("x", {4, 256});
  auto small = g.input("small", {5, 19});  // 95 elements
  auto big = g.gelu("big", x);
  auto tiny = g.gelu("tiny", small);
  ASSERT_TRUE(big && tiny);
  ASSERT_TRUE(g.mark_output(*big).has_value());
  ASSERT_TRUE(g.mark_output(*tiny).has_value());
  auto s = testing::compile_checked(g, CompilerOptions{});
  ASSERT_EQ(s.phases.size(), 2u);

  const auto& commands = s.phases[0].compute()->commands;
  ASSERT_EQ(commands.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].tile, i);
    EXPECT_EQ(commands[i].output, *big);
    EXPECT_EQ(commands[i].inputs, std::vector<TensorId>{x});
    const auto& key = commands[i].specialization;
    EXPECT_EQ(key.operation, "gelu");
    EXPECT_EQ(key.shape, (Shape{4, 256}));
    EXPECT_EQ(key.worker_count, 6);
    EXPECT_EQ(key.role, i == 3 ? "tail" : "body");
    EXPECT_EQ(key.alignment, 16u);
  }
  const auto& single = s.phases[1].compute()->commands;
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].specialization.role, "tail");
  EXPECT_EQ(single[0].specialization.worker_count, 1);
}

// x sits on one tile, and the 2-tile output reads it twice, so the exchange would send x to tile 1
// twice. Transfer validation refuses this with its duplicate message.
TEST(CompilePhases, SameTensorTwiceToAWiderOutputIsRefused) {
  Graph g;
  auto x = g.input("x", {1, 256});
  auto twice = g.op("square", OpKind::Mul{}, {x, x}, {2, 256});
  ASSERT_TRUE(twice.has_value());
  ASSERT_TRUE(g.mark_output(*twice).has_value());
  auto s = compile(g, CompilerOptions{});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid graph: multiple sends target one tensor region in an epoch");

  // Read twice at the same width it needs no transfer at all.
  Graph same;
  auto y = same.input("y", {2, 256});
  auto square = same.binary("square", OpKind::Mul{}, y, y);
  ASSERT_TRUE(square.has_value());
  ASSERT_TRUE(same.mark_output(*square).has_value());
  auto ok = testing::compile_checked(same, CompilerOptions{});
  // With matching widths, the only phase is the compute phase.
  EXPECT_EQ(ok.phases.size(), 1u);
}

TEST(CompileSizes, PiecesMustFitTheirFields) {
  struct Case {
    std::string label;
    Shape shape;
    std::string error;
  };
  constexpr std::uint64_t two_pow_30 = std::uint64_t{1} << 30;
  std::vector<Case> cases = {
      // 2^62 elements of 4 bytes: the byte count is 2^64.
      {"bytes pass 64 bits", {std::uint64_t{1} << 62}, "invalid graph: x: tensor size overflows 64 bits"},
      {"elements pass 64 bits", {std::uint64_t{1} << 32, std::uint64_t{1} << 32},
       "invalid graph: x: tensor size overflows 64 bits"},
      // On one tile: 2^30 elements are a 2^32-byte piece, one past what 32 bits hold.
      {"piece of 2^32 bytes", {two_pow_30}, "invalid graph: x: tile piece exceeds 32 bits"},
      // 2^32 - 4 bytes still fits the field, but rounded to 16 it cannot end below 2^32.
      {"largest piece", {two_pow_30 - 1}, "SRAM allocation failed: address overflow"},
  };
  // With one tile, each piece is the whole tensor.
  CompilerOptions options;
  options.tile_count = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = compile(single_output(c.shape), options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

// The default encoder with the default options.
class DefaultEncoder : public ::testing::Test {
 protected:
  // A failing ASSERT ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    auto graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph.has_value());
    graph_ = std::move(*graph);
    schedule_ = testing::compile_checked(graph_, options_);
  }
  Graph graph_;
  CompilerOptions options_;
  Schedule schedule_;
};

// 22 layouts, one per tensor. 17 phases: 15 compute phases numbered by op, plus exchanges at 7 and
// 12.
TEST_F(DefaultEncoder, LayoutsAndPhases) {
  ASSERT_EQ(schedule_.layouts.size(), 22u);
  EXPECT_EQ(schedule_.tile_count, 64);
  ASSERT_EQ(schedule_.phases.size(), 17u);
  std::uint64_t op = 0;
  for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
    SCOPED_TRACE(p);
    bool exchange = p == 7 || p == 12;
    EXPECT_EQ(schedule_.phases[p].exchange() != nullptr, exchange);
    if (!exchange) {
      EXPECT_EQ(schedule_.phases[p].compute()->op, OpId{op++});
    }
  }

  // attention_softmax (13) from tiles 0-3 to 4-7; norm2 (17) to tiles 8-31 from tile d mod 8.
  const auto& softmax = schedule_.phases[7].exchange()->transfers;
  ASSERT_EQ(softmax.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(softmax[i].source_tile, i);
    EXPECT_EQ(softmax[i].destination_tile, i + 4);
    EXPECT_EQ(softmax[i].tensor, TensorId{13});
    EXPECT_EQ(softmax[i].bytes, 1024u);
  }
  const auto& norm2 = schedule_.phases[12].exchange()->transfers;
  ASSERT_EQ(norm2.size(), 24u);
  for (std::uint16_t i = 0; i < 24; ++i) {
    std::uint16_t destination = i + 8;
    EXPECT_EQ(norm2[i].source_tile, destination % 8);
    EXPECT_EQ(norm2[i].destination_tile, destination);
    EXPECT_EQ(norm2[i].tensor, TensorId{17});
    EXPECT_EQ(norm2[i].bytes, 1024u);
  }
}

// 388 allocations across 64 tiles. Peaks fall in bands: tiles 0-7, 8-15, 16-31 and 32-63.
TEST_F(DefaultEncoder, AllocationsAndPeakPerTile) {
  EXPECT_EQ(schedule_.allocations.size(), 388u);
  ASSERT_EQ(schedule_.peak_sram.size(), 64u);
  for (const auto& [tile, peak] : schedule_.peak_sram) {
    SCOPED_TRACE(tile);
    std::uint32_t expected = tile < 8 ? 41984 : tile < 16 ? 38912 : tile < 32 ? 35840 : 34816;
    EXPECT_EQ(peak, expected);
  }
}

// Allocations and peaks must match exactly between two compiles; phases are compared only by
// count.
TEST_F(DefaultEncoder, SameInputsSameSchedule) {
  auto again = testing::compile_checked(graph_, options_);
  EXPECT_EQ(again.allocations, schedule_.allocations);
  EXPECT_EQ(again.peak_sram, schedule_.peak_sram);
  EXPECT_EQ(again.phases.size(), schedule_.phases.size());
}

// One tile needs no exchange, so there are 15 phases, one per op, and 22 allocations, one home per
// tensor with no staging.
TEST(EncoderSchedule, OneTile) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  CompilerOptions options;
  options.tile_count = 1;
  auto s = testing::compile_checked(*graph, options);
  EXPECT_EQ(s.phases.size(), 15u);
  EXPECT_EQ(s.allocations.size(), 22u);
  EXPECT_EQ(s.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 253952}}));
}

// Each tile count from 1 to 64 must compile soundly, with every allocation on a tile below the
// count.
TEST(EncoderSchedule, EveryTileCountUpTo64IsSound) {
  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  for (std::uint16_t tiles = 1; tiles <= 64; ++tiles) {
    SCOPED_TRACE(tiles);
    CompilerOptions options;
    options.tile_count = tiles;
    auto s = testing::compile_checked(*graph, options);
    for (const auto& allocation : s.allocations) EXPECT_LT(allocation.tile, tiles);
  }
}

// Captures JSON log lines at debug level for zoa_compiler through one successful compile and one
// failing compile.
TEST(CompileLog, EventsAndFields) {
  log::Filter filter;
  ASSERT_TRUE(log::Filter::parse("zoa_compiler=debug", filter));
  log::CaptureForTests capture(
      log::Config{.format = log::Format::Json, .filter = filter, .colour = false}, "t");

  auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  ASSERT_TRUE(compile(*graph, CompilerOptions{}).has_value());
  CompilerOptions bad;
  bad.tile_count = 0;
  ASSERT_FALSE(compile(*graph, bad).has_value());
  const std::string& sink = capture.lines();

  // Ordered, so that the fields must also come in their order.
  std::vector<nlohmann::ordered_json> lines;
  std::size_t start = 0;
  // Splits at each newline; text after the last newline would not be parsed.
  for (auto end = sink.find('\n'); end != std::string::npos; end = sink.find('\n', start)) {
    lines.push_back(nlohmann::ordered_json::parse(sink.substr(start, end - start)));
    start = end + 1;
  }
  // Three lines come from the successful compile. The failing one adds only its start line, at
  // 843, because the option check fails after that line is logged.
  ASSERT_EQ(lines.size(), 4u) << sink;
  auto expect_line = [](const nlohmann::ordered_json& line, std::string_view level,
                        nlohmann::ordered_json fields) {
    EXPECT_EQ(line["level"], level);
    EXPECT_EQ(line["fields"], fields);
  };
  expect_line(lines[0], "INFO",
              {{"message", "compiling graph"}, {"operations", 15}, {"tensors", 22}, {"tiles", 64}});
  // 41984 is the largest per-tile peak, the one asserted for tiles 0-7 in
  // AllocationsAndPeakPerTile.
  expect_line(lines[1], "DEBUG", {{"message", "planned tile SRAM"}, {"peak_bytes", 41984}});
  expect_line(lines[2], "INFO",
              {{"message", "graph compilation completed"}, {"phases", 17}, {"allocations", 388},
               {"peak_bytes", 41984}});
  // A failing compilation has already announced itself.
  expect_line(lines[3], "INFO",
              {{"message", "compiling graph"}, {"operations", 15}, {"tensors", 22}, {"tiles", 0}});
}

}  // namespace
}  // namespace zoa::compiler
