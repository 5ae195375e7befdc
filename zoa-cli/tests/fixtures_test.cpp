#include "fixtures/fixtures.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zoa/compiler/lowering.h"
#include "zoa/elf.h"
#include "zoa/exchange.h"
#include "zoa/package.h"

namespace zoa::cli::fixtures {
namespace {

using package::Application;
using package::Segment;
using package::TileImage;

// A 64-byte stand-in for a linked exchange runtime: byte i holds 0xa0 + i, so any patched byte
// shows. The entry sits 8 bytes in, so the setup patch goes to offset 28 and not 20.
elf::LinkedImage exchange_runtime() {
  elf::LinkedImage image;
  image.base = image_base;
  image.entry = image_base + 8;
  for (std::uint32_t i = 0; i < 64; ++i) image.bytes.push_back(static_cast<std::uint8_t>(0xa0 + i));
  image.symbols = {{exchange_entry_symbol, image_base + 8},
                   {worker_sync_symbol, image_base + 40},
                   {pre_exchange_sync_symbol, image_base + 48}};
  return image;
}

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return std::uint32_t{bytes.at(offset)} | std::uint32_t{bytes.at(offset + 1)} << 8 |
         std::uint32_t{bytes.at(offset + 2)} << 16 | std::uint32_t{bytes.at(offset + 3)} << 24;
}

std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words;
  for (std::size_t offset = 0; offset + 4 <= bytes.size(); offset += 4)
    words.push_back(word_at(bytes, offset));
  return words;
}

const std::vector<std::uint8_t>& segment_bytes(const Application& app, const Segment& segment) {
  return app.blobs.at(segment.blob).bytes;
}

// Builds the package, writes it and reads it back, so that what is checked is what a loader sees.
// An empty application (and a recorded failure) when any step fails.
Application round_trip(const ExchangeFixturePlan& plan, const elf::LinkedImage& image,
                       bool skip_worker_init) {
  const auto topology = exchange::Topology::k410();
  auto app = exchange_fixture(topology, plan, image, skip_worker_init);
  if (!app) {
    ADD_FAILURE() << app.error().message();
    return {};
  }
  auto file = app->write();
  if (!file) {
    ADD_FAILURE() << file.error().message();
    return {};
  }
  auto read = Application::read(*file);
  if (!read) {
    ADD_FAILURE() << read.error().message();
    return {};
  }
  return std::move(*read);
}

ExchangeFixturePlan plan_for(std::uint16_t pairs, std::uint32_t count,
                             std::uint16_t receiver_base) {
  auto plan = plan_exchange_fixture(exchange::Topology::k410(), pairs, count, receiver_base);
  if (!plan) {
    ADD_FAILURE() << plan.error().message();
    return {};
  }
  return std::move(*plan);
}

// Built when `message` is empty; otherwise refused with exactly that message and no cause.
void expect_outcome(const Result<Application>& app, const std::string& message) {
  if (message.empty()) {
    EXPECT_TRUE(app.has_value()) << app.error().message();
    return;
  }
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message(), message);
  EXPECT_TRUE(app.error().causes().empty());
}

TEST(FixtureWords, ExchangeValuesAndLittleEndianBytes) {
  EXPECT_EQ(exchange_fixture_value(0, 0), 0x13579bdfu);
  EXPECT_EQ(exchange_fixture_value(0, 63), 0xfcf16f58u);
  // Both products wrap modulo 2^32: 2 x 0x7f4a7c15 = 0xfe94f82a, 2 x 0x9e3779b9 = 0x13c6ef372.
  EXPECT_EQ(exchange_fixture_value(2, 2), 0xfe94f82au ^ 0x13579bdfu ^ 0x3c6ef372u);

  const std::uint32_t words[] = {0x04030201, 0xdeadbeef};
  EXPECT_THAT(words_to_bytes(words), ::testing::ElementsAre(1, 2, 3, 4, 0xef, 0xbe, 0xad, 0xde));
  EXPECT_TRUE(words_to_bytes({}).empty());
}

TEST(ExchangeFixturePlan, RefusesArgumentsInOrder) {
  struct Case {
    std::uint16_t pairs;
    std::uint32_t count;
    std::uint16_t receiver_base;
    std::string message;
  };
  const std::vector<Case> cases = {
      // 2 x 32768 does not fit 16 bits, whatever the other arguments say.
      {32768, 0, 0, "exchange pair count overflow"},
      {0, 64, 274, "exchange pair count is out of range"},
      {1, 64, 1, "exchange pair count is out of range"},       // receivers must start at 2P
      {1, 64, 1471, "exchange pair count is out of range"},    // R + 2P = 1473
      {737, 64, 1474, "exchange pair count is out of range"},  // 2P = 1474 beyond the topology
      {1, 0, 274, "exchange byte count overflow"},
      {1, 0x40000000, 274, "exchange byte count overflow"},  // 4C wraps to 0 in 32 bits
      {1, 0x40000001, 274, "exchange byte count overflow"},
      // Beyond the transfer limit: refused by the lowering, passed up unchanged.
      {1, 4149, 274, "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
  };
  const auto topology = exchange::Topology::k410();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pairs=" << c.pairs << " count=" << c.count
                                    << " receiver_base=" << c.receiver_base);
    const auto plan = plan_exchange_fixture(topology, c.pairs, c.count, c.receiver_base);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), c.message);
  }
}

TEST(ExchangeFixturePlan, AcceptsTheEdgesOfTheRange) {
  struct Case {
    std::uint16_t pairs;
    std::uint32_t count;
    std::uint16_t receiver_base;
  };
  const std::vector<Case> cases = {
      {1, 1, 2},         // 2P = R
      {1, 64, 1470},     // R + 2P = 1472 exactly
      {368, 4148, 736},  // every tile active, the largest transfer
      {3, 16, 7},        // odd receivers: d XOR 1 lies below d
  };
  const auto topology = exchange::Topology::k410();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pairs=" << c.pairs << " receiver_base=" << c.receiver_base);
    const auto plan = plan_exchange_fixture(topology, c.pairs, c.count, c.receiver_base);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->launches, 1u);
    EXPECT_EQ(plan->epoch.groups.size(), c.pairs);
    EXPECT_EQ(plan->active_tiles.size(), 4u * c.pairs);
    for (std::uint16_t p = 0; p < c.pairs; ++p) {
      SCOPED_TRACE(testing::Message() << "pair " << p);
      const auto source = static_cast<std::uint16_t>(2 * p);
      const auto destination = static_cast<std::uint16_t>(c.receiver_base + 2 * p);
      EXPECT_EQ(plan->sources.at(source), p);
      EXPECT_EQ(plan->destinations.at(destination), p);

      // Pair p is group p of the epoch: the sender row reads the payload at 0x52000 and the
      // receiver row writes the buffer at 0x51040 (rows built here straight from the topology).
      const compiler::LoweredExchangeGroup& group = plan->epoch.groups.at(p);
      EXPECT_EQ(group.source_tile, source);
      EXPECT_EQ(group.destination_tiles, std::vector<std::uint16_t>{destination});
      EXPECT_EQ(group.tensor.value, p);
      EXPECT_EQ(group.bytes, 4 * c.count);
      const std::uint16_t receivers[] = {destination};
      auto rows = topology.multicast(source, receivers, c.count, 0);
      ASSERT_TRUE(rows.has_value());
      ASSERT_TRUE(exchange::patch_sender_address(rows->sender, 0x52000).has_value());
      ASSERT_TRUE(
          exchange::patch_multicast_receiver_address(rows->receivers.at(0), 0x51040).has_value());
      EXPECT_EQ(plan->epoch.row_for(source), rows->sender);
      EXPECT_EQ(plan->epoch.row_for(destination), rows->receivers.at(0));
    }
    EXPECT_EQ(plan->epoch.tile_rows.size(), 2u * c.pairs);
  }
}

// Two pairs with receivers at 5 and 7: active tiles 0, 1, 2, 3 (senders and their neighbours) and
// 4, 5, 6, 7 (receivers 5 and 7 and their neighbours 4 and 6).
TEST(ExchangeFixturePackage, EveryTileKindReadsBack) {
  constexpr std::uint32_t count = 24;
  const auto plan = plan_for(2, count, 5);
  const elf::LinkedImage image = exchange_runtime();
  const Application app = round_trip(plan, image, false);
  const auto topology = exchange::Topology::k410();

  ASSERT_EQ(app.tiles.size(), topology.tile_count());
  std::map<std::uint32_t, std::uint16_t> logical_of;
  for (std::size_t l = 0; l < topology.tile_count(); ++l) {
    logical_of[topology.logical_to_physical()[l]] = static_cast<std::uint16_t>(l);
  }
  for (std::size_t i = 1; i < app.tiles.size(); ++i) {
    EXPECT_LT(app.tiles[i - 1].physical_tile, app.tiles[i].physical_tile);
  }

  // Blob order: code of the active tiles 0..7, parking program, receiver fill, then per logical
  // tile upward its row and a sender's payload; idle rows share one blob.
  const std::vector<std::uint8_t> parked = words_to_bytes(parked_code);
  EXPECT_EQ(app.blobs.at(8).bytes, parked);
  EXPECT_EQ(words_of(app.blobs.at(9).bytes),
            std::vector<std::uint32_t>(count + 32, receiver_fill_word));
  // Then one blob per distinct row of the active tiles (the idle row among them) and one payload
  // per pair.
  std::set<exchange::Row> rows;
  for (std::uint16_t tile = 0; tile < 8; ++tile) rows.insert(plan.epoch.row_for(tile));
  EXPECT_EQ(app.blobs.size(), 10 + rows.size() + 2);

  std::map<std::string, int> kinds;
  for (const TileImage& tile : app.tiles) {
    const std::uint16_t logical = logical_of.at(tile.physical_tile);
    SCOPED_TRACE(testing::Message() << "logical tile " << logical);
    EXPECT_EQ(tile.entry_point, image.entry);
    EXPECT_EQ(tile.command_address, 0x4f000u);
    for (const Segment& segment : tile.segments) {
      EXPECT_EQ(segment.blob_offset, 0u);
      EXPECT_EQ(segment.file_size, segment.memory_size);
    }
    if (logical >= 8) {
      ++kinds["parked"];
      ASSERT_EQ(tile.segments.size(), 1u);
      EXPECT_EQ(tile.segments[0].address, image_base);
      EXPECT_EQ(tile.segments[0].memory_size, 32u);
      EXPECT_EQ(tile.segments[0].blob, 8u);
      EXPECT_EQ(tile.segments[0].flags, 5u);
      EXPECT_EQ(tile.diagnostic_address, 0u);
      continue;
    }

    // Every active tile: its own patched code (blob = its rank among the active tiles) and its row.
    ASSERT_GE(tile.segments.size(), 2u);
    const Segment& code = tile.segments[0];
    EXPECT_EQ(code.address, image_base);
    EXPECT_EQ(code.memory_size, image.bytes.size());
    EXPECT_EQ(code.blob, logical);
    EXPECT_EQ(code.flags, 5u);
    std::vector<std::uint8_t> expected_code = image.bytes;
    const std::uint32_t sync[] = {0x19000000u | (logical * 8u)};
    std::copy_n(words_to_bytes(sync).begin(), 4, expected_code.begin() + 40);
    // Logical tile 0 keeps its pre-exchange sync words.
    if (logical != 0) {
      const auto patch = words_to_bytes(pre_exchange_sync_patch);
      std::copy(patch.begin(), patch.end(), expected_code.begin() + 48);
    }
    EXPECT_EQ(segment_bytes(app, code), expected_code);

    const Segment& row = tile.segments[1];
    EXPECT_EQ(row.address, 0x4f000u);
    EXPECT_EQ(row.memory_size, 36u);
    EXPECT_EQ(row.flags, 7u);
    EXPECT_EQ(segment_bytes(app, row), words_to_bytes(plan.epoch.row_for(logical)));

    if (plan.sources.contains(logical)) {
      ++kinds["sender"];
      const std::uint16_t pair = plan.sources.at(logical);
      EXPECT_NE(segment_bytes(app, row), words_to_bytes(compiler::idle_row));
      ASSERT_EQ(tile.segments.size(), 3u);
      const Segment& payload = tile.segments[2];
      EXPECT_EQ(payload.address, 0x52000u);
      EXPECT_EQ(payload.memory_size, 4 * count);
      EXPECT_EQ(payload.flags, 1u);
      const auto words = words_of(segment_bytes(app, payload));
      ASSERT_EQ(words.size(), count);
      for (std::uint32_t i = 0; i < count; ++i)
        EXPECT_EQ(words[i], exchange_fixture_value(pair, i));
      EXPECT_EQ(tile.diagnostic_address, 0u);
    } else if (plan.destinations.contains(logical)) {
      ++kinds["receiver"];
      EXPECT_NE(segment_bytes(app, row), words_to_bytes(compiler::idle_row));
      ASSERT_EQ(tile.segments.size(), 3u);
      const Segment& region = tile.segments[2];
      EXPECT_EQ(region.address, 0x51000u);
      EXPECT_EQ(region.memory_size, 4 * (count + 32));
      EXPECT_EQ(region.blob, 9u);
      EXPECT_EQ(region.flags, 3u);
      EXPECT_EQ(tile.diagnostic_address, 0x51040u);
    } else {
      ++kinds["neighbour"];
      EXPECT_EQ(tile.segments.size(), 2u);
      EXPECT_EQ(segment_bytes(app, row), words_to_bytes(compiler::idle_row));
      EXPECT_EQ(tile.diagnostic_address, 0u);
    }
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"neighbour", 4}, {"parked", 1464}, {"receiver", 2}, {"sender", 2}}));

  // After the receiver fill, blobs appear walking the logical tiles upward, each tile's row before
  // its payload: the first use of every later blob comes in index order 10, 11, 12, ...
  std::map<std::uint16_t, const TileImage*> by_logical;
  for (const TileImage& tile : app.tiles) by_logical[logical_of.at(tile.physical_tile)] = &tile;
  std::vector<std::uint64_t> first_uses;
  for (std::uint16_t logical = 0; logical < 8; ++logical) {
    for (std::size_t s = 1; s < by_logical.at(logical)->segments.size(); ++s) {
      const std::uint64_t blob = by_logical.at(logical)->segments[s].blob;
      if (blob >= 10 && std::ranges::find(first_uses, blob) == first_uses.end())
        first_uses.push_back(blob);
    }
  }
  std::vector<std::uint64_t> in_order(app.blobs.size() - 10);
  std::iota(in_order.begin(), in_order.end(), 10);
  EXPECT_EQ(first_uses, in_order);

  ASSERT_EQ(app.entry_points.size(), 1u);
  EXPECT_EQ(app.entry_points[0].name, "exchange-matching");
  EXPECT_EQ(app.entry_points[0].command, 0u);
  EXPECT_EQ(app.entry_points[0].external_syncs, 1u);
}

TEST(ExchangeFixturePackage, SkipWorkerInitPatchesAfterTheEntry) {
  const auto plan = plan_for(1, 64, 274);
  const elf::LinkedImage image = exchange_runtime();
  const Application app = round_trip(plan, image, true);
  ASSERT_EQ(app.entry_points.size(), 1u);
  EXPECT_EQ(app.entry_points[0].external_syncs, 0u);

  // The code blobs come first, one per active tile (0, 1, 274, 275).
  for (std::uint64_t blob = 0; blob < 4; ++blob) {
    SCOPED_TRACE(testing::Message() << "code blob " << blob);
    const auto& code = app.blobs.at(blob).bytes;
    // Entry at offset 8, so the setup patch lies at 28: the pre-exchange sync's absolute address.
    EXPECT_EQ(word_at(code, 28), 0x19000000u | (image_base + 48));
    EXPECT_EQ(word_at(code, 32), 0x43000000u);
    EXPECT_EQ(word_at(code, 24), word_at(image.bytes, 24));
    EXPECT_EQ(word_at(code, 36), word_at(image.bytes, 36));
  }

  // Where patches overlap, the later one wins: a worker sync word on the setup patch's second word.
  elf::LinkedImage overlapping = exchange_runtime();
  overlapping.symbols[worker_sync_symbol] = image_base + 32;
  const Application overlapped = round_trip(plan, overlapping, true);
  EXPECT_EQ(word_at(overlapped.blobs.at(2).bytes, 28), 0x19000000u | (image_base + 48));
  EXPECT_EQ(word_at(overlapped.blobs.at(2).bytes, 32), 0x19000000u | (274u * 8));
}

TEST(ExchangeFixturePackage, RefusesMissingSymbolsAndPatchesOutsideTheImage) {
  struct Case {
    std::string name;
    std::optional<std::uint32_t> sync;      // nothing: the symbol is absent
    std::optional<std::uint32_t> pre_sync;  // likewise
    std::uint32_t entry;
    bool skip_worker_init;
    std::string message;  // empty: accepted
  };
  const std::uint32_t b = image_base;
  const std::vector<Case> cases = {
      {"no sync symbol", std::nullopt, b + 48, b, false,
       "exchange runtime has no worker sync symbol"},
      {"sync below base", b - 4, b + 48, b, false, "worker sync symbol precedes image"},
      {"no pre-sync symbol", b + 40, std::nullopt, b, false,
       "exchange runtime has no zoa_stack_pre_exchange_sync symbol"},
      {"pre-sync below base", b + 40, b - 1, b, false,
       "zoa_stack_pre_exchange_sync symbol precedes image"},
      // The last word of the 64-byte image takes the sync word; two bytes later it does not fit.
      {"sync on the last word", b + 60, b + 48, b, false, ""},
      {"sync past the end", b + 62, b + 48, b, false,
       "worker sync patch of 4 bytes at image offset 62 lies outside the linked image of 64 bytes"},
      {"sync far beyond", 0xfffffff0, b + 48, b, false,
       "worker sync patch of 4 bytes at image offset 4294655968 lies outside the linked image of "
       "64 bytes"},
      {"pre-sync on the last words", b + 40, b + 52, b, false, ""},
      {"pre-sync past the end", b + 40, b + 56, b, false,
       "pre-exchange sync patch of 12 bytes at image offset 56 lies outside the linked image of 64 "
       "bytes"},
      // Entry 36 bytes in: the setup patch covers 56..64, the last 8 bytes; 40 bytes in it does not
      // fit.
      {"setup on the last words", b + 40, b + 48, b + 36, true, ""},
      {"setup past the end", b + 40, b + 48, b + 40, true,
       "setup patch of 8 bytes at image offset 60 lies outside the linked image of 64 bytes"},
      {"setup not asked for", b + 40, b + 48, b + 40, false, ""},
  };
  const auto topology = exchange::Topology::k410();
  const auto plan = plan_for(1, 4, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    elf::LinkedImage image = exchange_runtime();
    image.entry = c.entry;
    image.symbols.erase(worker_sync_symbol);
    image.symbols.erase(pre_exchange_sync_symbol);
    if (c.sync) image.symbols[worker_sync_symbol] = *c.sync;
    if (c.pre_sync) image.symbols[pre_exchange_sync_symbol] = *c.pre_sync;
    expect_outcome(exchange_fixture(topology, plan, image, c.skip_worker_init), c.message);
  }
}

// The builder itself refuses code that leaves the tile memory window, with validation's message, so
// no tile gets a copy of it; the writer's validation would only see it after every copy was made.
TEST(ExchangeFixturePackage, RefusesCodeOutsideTheWindowBeforeCopyingIt) {
  struct Case {
    std::string name;
    std::size_t image_bytes;
    std::string message;  // empty: built (the writer still refuses the overlap with the rows)
  };
  // The window ends at 0xe8000, 0x9bff0 bytes after the image base 0x4c010.
  const std::vector<Case> cases = {
      {"ends at the window's end", 0x9bff0, ""},
      {"one byte past the end", 0x9bff1, "invalid package: invalid segment on tile 0"},
  };
  const auto topology = exchange::Topology::k410();
  const auto plan = plan_for(1, 4, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    elf::LinkedImage image = exchange_runtime();
    image.bytes.resize(c.image_bytes);
    expect_outcome(exchange_fixture(topology, plan, image, false), c.message);
  }
}

TEST(RuntimeFixture, SharesOneBlobOverPhysicalTilesInOrder) {
  elf::LinkedImage image;
  image.base = image_base;
  image.entry = image_base + 4;
  image.bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto app = runtime_fixture(image, 3);
  ASSERT_TRUE(app.has_value()) << app.error().message();
  auto file = app->write();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const auto read = Application::read(*file);
  ASSERT_TRUE(read.has_value()) << read.error().message();

  ASSERT_EQ(read->blobs.size(), 1u);
  EXPECT_EQ(read->blobs[0].bytes, image.bytes);
  ASSERT_EQ(read->tiles.size(), 3u);
  for (std::uint32_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(testing::Message() << "tile " << t);
    const TileImage& tile = read->tiles[t];
    EXPECT_EQ(tile.physical_tile, t);
    EXPECT_EQ(tile.entry_point, image_base + 4);
    EXPECT_EQ(tile.command_address, 0u);
    EXPECT_EQ(tile.diagnostic_address, 0x52020u);
    ASSERT_EQ(tile.segments.size(), 1u);
    const Segment& s = tile.segments[0];
    EXPECT_EQ(s.address, image_base);
    EXPECT_EQ(s.memory_size, 8u);
    EXPECT_EQ(s.file_size, 8u);
    EXPECT_EQ(s.blob, 0u);
    EXPECT_EQ(s.blob_offset, 0u);
    EXPECT_EQ(s.flags, 5u);
  }
  ASSERT_EQ(read->entry_points.size(), 1u);
  EXPECT_EQ(read->entry_points[0].name, "worker-gang-test");
  EXPECT_EQ(read->entry_points[0].command, 0u);
  EXPECT_EQ(read->entry_points[0].external_syncs, 1u);
}

TEST(RuntimeFixture, TileCountsNoReaderAcceptsAreRefusedUpFront) {
  // 8,388,608 words of message at 8 words per tile.
  EXPECT_TRUE(check_runtime_tile_count(1'048'576).has_value());
  for (const std::uint32_t tiles : {1'048'577u, (1u << 29) - 1, 0xffffffffu}) {
    SCOPED_TRACE(tiles);
    const auto checked = check_runtime_tile_count(tiles);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(),
              fmt::format(
                  "tile count {} is beyond the 1048576 tiles that a readable package can hold",
                  tiles));
    // Refused before a single tile record is made.
    EXPECT_FALSE(
        runtime_fixture(
            elf::LinkedImage{.base = image_base, .entry = image_base, .bytes = {0}, .symbols = {}},
            tiles)
            .has_value());
  }
}

}  // namespace
}  // namespace zoa::cli::fixtures
