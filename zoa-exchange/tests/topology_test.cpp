/*
 * Checks the K410 mapping from logical to physical tiles: sampled values must agree between the
 * free function and the Topology from k410(), the whole table must be a permutation of 1472
 * physical tiles with each odd logical tile two above its even partner, and out-of-range numbers
 * must yield a tile error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zoa/exchange.h"

namespace zoa::exchange {
namespace {

TEST(ExchangeK410Topology, MapsLogicalTilesInColumnPairs) {
  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  // Consecutive pairs step by 64 physical numbers: logical 0 and 1 land on 0 and 2, logical 2 and
  // 3 on 64 and 66, so the pair opened by logical 44 lands at 22 x 64 = 1408.
  const std::vector<Case> cases = {
      {0, 0},       {1, 2},       {2, 64},   {3, 66},
      {44, 1408},   {45, 1410},   // last pair of the first column
      {46, 1409},   {47, 1411},   // block 1 starts at the bottom and counts upward
      {48, 1345},   {92, 4},      {1470, 61}, {1471, 63},
  };
  const Topology topology = Topology::k410();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logical);
    EXPECT_EQ(k410_logical_to_physical(c.logical), c.physical);
    EXPECT_EQ(topology.physical(c.logical), c.physical);
  }
}

TEST(ExchangeK410Topology, IsAPermutationOfThePhysicalTiles) {
  const Topology topology = Topology::k410();
  ASSERT_EQ(topology.tile_count(), 1472u);
  ASSERT_EQ(topology.logical_to_physical().size(), 1472u);
  // With 1472 entries, each below 1472 and none repeated, every physical tile is hit exactly once.
  std::vector<bool> hit(1472, false);
  for (std::size_t logical = 0; logical < topology.tile_count(); ++logical) {
    const std::uint16_t physical = topology.logical_to_physical()[logical];
    ASSERT_LT(physical, 1472u) << logical;
    EXPECT_FALSE(hit[physical]) << "physical " << physical << " mapped twice";
    hit[physical] = true;
    // Pairs share a physical row; the second sits two numbers to the right.
    if (logical % 2 == 1) {
      EXPECT_EQ(physical, topology.logical_to_physical()[logical - 1] + 2u) << logical;
    }
  }
}

TEST(ExchangeK410Topology, RefusesTilesBeyondItsCount) {
  const Topology topology = Topology::k410();
  // 65535 is the largest std::uint16_t, so the refusal is checked up to the top of the argument's
  // type.
  for (const std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{5000}, std::uint16_t{65535}}) {
    SCOPED_TRACE(logical);
    const auto physical = topology.physical(logical);
    ASSERT_FALSE(physical);
    EXPECT_EQ(physical.error(), ExchangeError::tile(logical));
  }
  EXPECT_EQ(topology.physical(1472).error().message(), "logical tile 1472 is out of range");
}

}  // namespace
}  // namespace zoa::exchange
