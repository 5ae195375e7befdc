/*
 * Pins the exchange encoders and checks against fixed expectations: each word helper is compared
 * bit for bit with a literal, including arguments too wide for their fields; is_send must reject
 * other word kinds; the timing model is checked on known pairs and over every ordered K410 pair;
 * and count validation and each ExchangeError kind are checked with their exact texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "words.h"
#include "zoa/exchange.h"

namespace zoa::exchange {
namespace {

// From the expected words, send puts its first argument in bits 21 to 26, its third in bits 3 to
// 20 and its second in bits 0 to 2, each masked to its width: send(63, 2, 0x3FFFF) gives
// 0x78000000 | 0x07E00000 | 0x001FFFF8 | 2 = 0x7FFFFFFA, while send(64, 8, 0) masks both 64 and 8
// to zero.
TEST(ExchangeInstructionWords, EncodeBitForBit) {
  struct Case {
    const char* what;
    std::uint32_t word;
    std::uint32_t expected;
  };
  // send_off splits its first argument into six low bits at 21 and six high bits at 14, so 4083
  // gives 51 << 21 and 63 << 14; delay keeps 19 bits, delay_pic holds 7, 1 and 18 bits at 19, 18
  // and 0, and delay_xpic holds 12, 1 and 13 bits at 14, 13 and 0, which is why 4096 and 0x2000
  // vanish.
  const std::vector<Case> cases = {
      {"send(0, 1, 0)", send(0, 1, 0), 0x78000001},
      {"send(63, 1, 0)", send(63, 1, 0), 0x7FE00001},
      {"send(63, 2, 0x3FFFF)", send(63, 2, 0x3FFFF), 0x7FFFFFFA},
      // base_word has 18 bits; 0x40000 shifts out of the field entirely.
      {"send(0, 1, 0x40000)", send(0, 1, 0x40000), 0x78000001},
      {"send(64, 8, 0)", send(64, 8, 0), 0x78000000},
      // Continuation of a 100-word transfer: 100 - 65 = 35 remaining words minus one.
      {"send_off(35, 1, 0)", send_off(35, 1, 0), 0x74600001},
      // A 4148-word multicast: 4148 - 65 = 4083 = 63 * 64 + 51.
      {"send_off(4083, 3, 0)", send_off(4083, 3, 0), 0x766FC003},
      // Every field full: bit 20 still clear, so the word never reads as a send.
      {"send_off(~0, ~0, ~0)", send_off(~0u, ~0u, ~0u), 0x77EFFFFF},
      {"delay(139)", delay(139), 0x40A0008B},
      {"delay(56)", delay(56), 0x40A00038},
      {"delay(~0)", delay(~0u), 0x40A7FFFF},
      {"delay_pic(50, 0, 0)", delay_pic(50, 0, 0), 0x61900000},
      {"delay_pic(51, 0, 0) | mark", delay_pic(51, 0, 0) | 0x14000, 0x61994000},
      {"delay_pic(0, 1, 0)", delay_pic(0, 1, 0), 0x60040000},
      {"delay_pic(~0, ~0, ~0)", delay_pic(~0u, ~0u, ~0u), 0x63FFFFFF},
      {"delay_xpic(112, 0, 0)", delay_xpic(112, 0, 0), 0x641C0000},
      {"delay_xpic(0, 0, 1600)", delay_xpic(0, 0, 1600), 0x64000640},
      {"delay_xpic(4095, 0, 1600)", delay_xpic(4095, 0, 1600), 0x67FFC640},
      // The twelve-bit a field wraps.
      {"delay_xpic(4096, 0, 0)", delay_xpic(4096, 0, 0), 0x64000000},
      {"delay_xpic(0, 1, 0)", delay_xpic(0, 1, 0), 0x64002000},
      {"delay_xpic(0, 0, 0x2000)", delay_xpic(0, 0, 0x2000), 0x64000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.word, c.expected) << std::hex << c.word;
  }
}

// The expected words differ in the fifth bit from the top: send words begin 0x78 to 0x7F and
// send_off words 0x70 to 0x77, so even a send_off with every field full stays out of the send
// range.
TEST(ExchangeInstructionWords, SendIsRecognisedByItsTopFiveBits) {
  EXPECT_TRUE(is_send(send(0, 1, 0)));
  EXPECT_TRUE(is_send(send(~0u, ~0u, ~0u)));
  EXPECT_FALSE(is_send(send_off(~0u, ~0u, ~0u)));
  EXPECT_FALSE(is_send(row_start_word));
  EXPECT_FALSE(is_send(delay_xpic(~0u, ~0u, ~0u)));
}

TEST(ExchangeTimingModel, KnownPairs) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t mux;
  };
  // In each case the direction is 1 when the displacement is at least 1 and 2 otherwise, the rule
  // the exhaustive test enforces; 0 -> 1408 and 1408 -> 0 both have displacement 1 but mux values
  // of -73 and 15, so the mux is not symmetric in its endpoints.
  const std::vector<Case> cases = {
      {0, 2, 2, 1, -28},      {0, 1, 5, 1, -25},     {1, 0, -5, 2, -25},
      {2, 0, 1, 1, -29},      {36, 0, -41, 2, 57},   {0, 1408, 1, 1, -73},
      {1408, 0, 1, 1, 15},    {1000, 100, 5, 1, 0},  {100, 1000, -7, 2, -48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.mux);
  }
}

// Every pair of K410 tiles stays within the fields that the plans write.
TEST(ExchangeTimingModel, EveryK410PairStaysInRange) {
  const Topology topology = Topology::k410();
  const auto physical = topology.logical_to_physical();
  std::int32_t low_displacement = 0, high_displacement = 0, low_mux = 0, high_mux = 0;
  // About 2.17 million ordered pairs (1472 x 1471) are checked; a tile paired with itself is
  // skipped.
  for (std::size_t sender = 0; sender < physical.size(); ++sender) {
    for (std::size_t receiver = 0; receiver < physical.size(); ++receiver) {
      if (sender == receiver) continue;
      const std::uint32_t s = physical[sender];
      const std::uint32_t d = physical[receiver];
      const std::int32_t displacement = route_displacement(s, d);
      const std::int32_t mux = time_to_mux(s, d);
      const std::uint32_t dir = direction(s, d);
      if (displacement < -47 || displacement > 47 || mux < -78 || mux > 112 ||
          dir != (displacement >= 1 ? 1u : 2u)) {
        // FAIL returns from the test, so only the first out-of-range pair is reported.
        FAIL() << sender << " -> " << receiver << ": displacement " << displacement
               << " direction " << dir << " mux " << mux;
      }
      // Tracking the extremes from zero is enough because each expected minimum is negative and
      // each expected maximum positive.
      low_displacement = std::min(low_displacement, displacement);
      high_displacement = std::max(high_displacement, displacement);
      low_mux = std::min(low_mux, mux);
      high_mux = std::max(high_mux, mux);
    }
  }
  // The stated ranges are reached, so a shifted formula cannot hide inside them.
  EXPECT_EQ(low_displacement, -47);
  EXPECT_EQ(high_displacement, 47);
  EXPECT_EQ(low_mux, -78);
  EXPECT_EQ(high_mux, 112);
}

TEST(ExchangeValidateCount, Bounds) {
  struct Case {
    std::uint32_t count;
    bool ok;
  };
  for (const Case c : std::vector<Case>{{0, false}, {1, true}, {4148, true}, {4149, false},
                                        {0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.count);
    // Counts 1 and 4148 are the accepted ends; 0, 4149 and the largest 32-bit value are refused
    // with an error that carries the count itself.
    const auto result = validate_count(c.count);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), ExchangeError::count(c.count));
    }
  }
  EXPECT_EQ(validate_count(0).error().message(), "exchange count 0 is outside 1..=4148");
  EXPECT_EQ(validate_count(4149).error().message(), "exchange count 4149 is outside 1..=4148");
}

TEST(ExchangeErrorText, DisplayAndDebugForms) {
  struct Case {
    ExchangeError error;
    std::string display;
    std::string debug;
  };
  // The display form prints addresses in lowercase hex with a 0x prefix while the debug form
  // prints them in decimal, so 0x7ffffe appears as 8388606; schedule reasons are quoted in the
  // debug form.
  const std::vector<Case> cases = {
      {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::schedule(schedule_sender_delay),
       "exchange schedule is not encodable: sender delay", "Schedule(\"sender delay\")"},
      {ExchangeError::schedule(schedule_multicast_start),
       "exchange schedule is not encodable: multicast start cycle",
       "Schedule(\"multicast start cycle\")"},
      {ExchangeError::schedule(schedule_multicast_receive),
       "exchange schedule is not encodable: multicast receive cycle",
       "Schedule(\"multicast receive cycle\")"},
      {ExchangeError::address(0x7FFFFE), "tile address 0x7ffffe is not encodable",
       "Address(8388606)"},
      {ExchangeError::address(0), "tile address 0x0 is not encodable", "Address(0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_TRUE(c.error.causes().empty());
  }
}

}  // namespace
}  // namespace zoa::exchange
