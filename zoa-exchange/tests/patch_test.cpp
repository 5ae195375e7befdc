/*
 * Checks the two row patchers against rows taken from known K410 plans plus hand-made variants.
 * Each case gives a row, an address and either the expected patched row or an expected failure.
 * run() also checks that a failed patch reports Address with the rejected address and leaves the
 * row unchanged. The last test patches a real multicast receiver row across the whole receive
 * window.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zoa/exchange.h"

namespace zoa::exchange {
namespace {

// Rows of known plans (K410, logical tiles): sender and receiver of point-to-point 0 to 1 with
// count 1 and 100, and the first receiver of the multicast from 0 to 1, 2, 3 with count 52.
constexpr Row p2p_sender_1 = {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000};
// Count 100: send carries the first 64 words (count field 63) and send_off the other 36 (field 35,
// i.e. 0x23 << 21).
constexpr Row p2p_sender_100 = {0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000};
constexpr Row p2p_receiver_1 = {0x00000001, 0x41800003, 0x641C0000, 0x64000640,
                                0x61900000, 0x40A00005, 0x43A00000};
// Hand-made: a second send word that no plan writes, to show that only the first is patched.
constexpr Row two_sends = {0x41800003, 0x40A0008B, 0x78000001, 0x78000001, 0x43A00000};
constexpr Row multicast_receiver = {0x41800003, 0x6400C000, 0x61914000, 0x64000640, 0x40A00038,
                                    0x43A00000};

// Takes the row by value, so the named constant stays as it is and the result is a copy with one
// word replaced.
Row with_word(Row row, std::size_t index, std::uint32_t word) {
  row[index] = word;
  return row;
}

struct Case {
  const char* why;
  Row row;
  std::uint32_t address;
  std::optional<Row> patched;  // nullopt: fails with Address carrying the address
};

void run(const std::vector<Case>& cases,
         std::expected<void, ExchangeError> (*patch)(Row&, std::uint32_t)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh copy for each case, so one case's patch never carries into the next.
    Row row = c.row;
    const auto result = patch(row, c.address);
    if (c.patched) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(row, *c.patched);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ExchangeError::address(c.address));
      EXPECT_EQ(row, c.row) << "a failed patch must leave the row as it was";
    }
  }
}

// Base field example: 0x58000 / 4 = 0x16000, which shifted left by 3 gives 0xB0000 in the send
// word. Address 0 leaves the row as it was because its base is already 0.
TEST(ExchangePatchSenderAddress, WritesTheWordAddressIntoTheFirstSend) {
  run({
          {"0x58000 is word 0x16000", p2p_sender_1, 0x58000, with_word(p2p_sender_1, 2, 0x780B0001)},
          {"largest address: base_word 0x3FFFF", p2p_sender_1, 0xFFFFC,
           with_word(p2p_sender_1, 2, 0x781FFFF9)},
          {"address 0", p2p_sender_1, 0, p2p_sender_1},
          {"count and direction stay; the send_off is untouched", p2p_sender_100, 0x50000,
           with_word(p2p_sender_100, 2, 0x7FEA0001)},
          {"an earlier base is replaced, not merged", with_word(p2p_sender_1, 2, 0x781FFFF9),
           0x50000, with_word(p2p_sender_1, 2, 0x780A0001)},
          {"only the first of two send words", two_sends, 0x4, with_word(two_sends, 2, 0x78000009)},
          {"not word-aligned", p2p_sender_1, 0x58002, std::nullopt},
          {"beyond the base field", p2p_sender_1, 0x100000, std::nullopt},
          {"far beyond", p2p_sender_1, 0xFFFFFFFC, std::nullopt},
          {"no send word in a receiver row", p2p_receiver_1, 0x50000, std::nullopt},
          {"a send_off alone is no send word", with_word(p2p_sender_1, 2, 0x74600001), 0x50000,
           std::nullopt},
      },
      patch_sender_address);
}

// Window offsets: 0x57FFC - 0x50000 = 0x7FFC, and over four that is 0x1FFF, the largest that fits.
// 0x58000 gives 0x2000 and fails. The window start writes offset 0, which leaves the marked word
// as it was.
TEST(ExchangePatchMulticastReceiverAddress, WritesTheWindowOffsetIntoTheMarkedWord) {
  run({
          {"window start leaves the mark alone", multicast_receiver, 0x50000, multicast_receiver},
          {"last word of the window", multicast_receiver, 0x57FFC,
           with_word(multicast_receiver, 2, 0x61915FFF)},
          {"an earlier offset is replaced, not merged", with_word(multicast_receiver, 2, 0x61915FFF),
           0x50040, with_word(multicast_receiver, 2, 0x61914010)},
          {"below the window", multicast_receiver, 0x4FFFC, std::nullopt},
          {"not word-aligned", multicast_receiver, 0x50002, std::nullopt},
          {"window end", multicast_receiver, 0x58000, std::nullopt},
          {"far beyond the window", multicast_receiver, 0xFFFFFFFC, std::nullopt},
          {"only the first of two marked words", with_word(multicast_receiver, 3, 0x61914000),
           0x50040, with_word(with_word(multicast_receiver, 3, 0x61914000), 2, 0x61914010)},
          {"a point-to-point receiver row has no mark", p2p_receiver_1, 0x50000, std::nullopt},
          {"a sender row has no mark", p2p_sender_1, 0x50000, std::nullopt},
      },
      patch_multicast_receiver_address);
}

// The mark 0x14000 has its 13 low bits clear, so OR-ing in the offset equals adding it. The c
// field thus becomes 0x14000 + (address - 0x50000) / 4, which is address / 4.
TEST(ExchangePatchMulticastReceiverAddress, PatchedFieldHoldsTheByteAddressOverFour) {
  const Topology topology = Topology::k410();
  auto plan = topology.multicast(0, std::vector<std::uint16_t>{1, 2, 3}, 52, 0);
  ASSERT_TRUE(plan);
  for (std::uint32_t address = 0x50000; address < 0x58000; address += 0x7FC) {
    SCOPED_TRACE(address);
    // For count 52, receiver 1's marked delay_pic sits at index 2, after the start word and the
    // first delay_xpic; the row is taken fresh for every address.
    Row row = plan->receivers[1];
    ASSERT_TRUE(patch_multicast_receiver_address(row, address));
    EXPECT_EQ(row[2] & 0x3FFFF, address / 4);
  }
}

}  // namespace
}  // namespace zoa::exchange
