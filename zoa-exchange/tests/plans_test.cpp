/*
 * Checks the plan builders end to end on the K410 topology. Known plans are compared word for
 * word, and error cases pin down the order of the checks. Sweeps over sampled tiles decode every
 * row with the rowcheck helpers and compare it with the timing model from words.h. A captured log
 * shows what successful plans report. Rows are compared as hex text so that a mismatch prints
 * readable words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "row_checks.h"
#include "words.h"
#include "zoa/exchange.h"
#include "zoa/support/log.h"

namespace zoa::exchange {
namespace {

using namespace zoa::exchange::rowcheck;

// Fills the listed words from index 0 and leaves the rest zero, as the row builders leave their
// unused words.
Row row_of(std::initializer_list<std::uint32_t> words) {
  Row row{};
  std::size_t i = 0;
  for (const std::uint32_t w : words) row[i++] = w;
  return row;
}

// Each word as eight hex digits after a space, so EXPECT_EQ failures show the rows word by word.
std::string hex_row(const Row& row) {
  std::string text;
  for (const std::uint32_t w : row) text += fmt::format(" {:08x}", w);
  return text;
}

TEST(ExchangePointToPoint, RowsOfKnownPlans) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    Row sender_row;
    Row receiver_row;  // all zero: not checked
  };
  // For count 1, the receiver row after the fixed delay_xpic(112) holds delay_xpic with a 0 and c
  // 1600 (0x64000640), then delay_pic with a 50 (0x61900000), then delay(5).
  const std::vector<Case> cases = {
      // Physical 0 to 2: direction 1, mux_time -28, sender_delay 139.
      {0, 1, 1, row_of({0x41800003, 0x40A0008B, 0x78000001, 0x43A00000}),
       row_of({0x00000001, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000})},
      {0, 1, 51, row_of({0x41800003, 0x40A0008B, 0x7E400001, 0x43A00000}),
       row_of({0x00000001, 0x41800003, 0x641C0000, 0x640C8640, 0x60000000, 0x40A00037, 0x43A00000})},
      {0, 1, 53, row_of({0x41800003, 0x40A0008B, 0x7E800001, 0x43A00000}),
       row_of({0x00000001, 0x41800003, 0x641C0000, 0x61980000, 0x64000640, 0x40A00038, 0x43A00000})},
      {0, 1, 64, row_of({0x41800003, 0x40A0008B, 0x7FE00001, 0x43A00000}), {}},
      // The send_off word appears from 65 words on.
      {0, 1, 65, row_of({0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000}), {}},
      {0, 1, 100, row_of({0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000}),
       row_of({0x00000001, 0x41800003, 0x641C0000, 0x61980000, 0x640BC640, 0x40A00038, 0x43A00000})},
      // Physical 130 to 1117, receiver_phase 34.
      {5, 700, 52, row_of({0x41800003, 0x40A0009F, 0x7E600001, 0x43A00000}),
       row_of({0x00000001, 0x41800003, 0x641C0000, 0x62A00000, 0x64000640, 0x40A00038, 0x43A00000})},
      // mux_time 108, sender_delay 3: a trailing delay of exactly 0 is still written...
      {777, 0, 1, row_of({0x41800003, 0x40A00003, 0x78000002, 0x40A00000, 0x43A00000}), {}},
      // ...and a negative one is not.
      {777, 0, 5, row_of({0x41800003, 0x40A00003, 0x78800002, 0x43A00000}), {}},
      // Physical 1440 to 0: mux_time 112, so sender_delay is -1, the lowest the bound admits, and
      // the row has no leading delay word; the trailing delay is 4 - (-1) - 1 = 4.
      {780, 0, 1, row_of({0x41800003, 0x78000002, 0x40A00004, 0x43A00000}),
       row_of({0x00000001, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000})},
  };
  const Topology topology = Topology::k410();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " -> " << c.receiver << " count " << c.count);
    const auto plan = topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(hex_row(plan->sender), hex_row(c.sender_row));
    // A zero Row means the case checks only the sender; no built receiver row is all zero, since
    // each holds at least the start and end words.
    if (c.receiver_row != Row{}) {
      EXPECT_EQ(hex_row(plan->receiver), hex_row(c.receiver_row));
    }
  }
}

// Each case can fail more than one check, so the error returned shows which check runs first;
// equality compares kind and carried value, and debug() names them on a mismatch.
TEST(ExchangePointToPoint, FailsTheWayTheChecksAreOrdered) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const std::vector<Case> cases = {
      // The count is checked first, before equal or out-of-range tiles.
      {0, 0, 0, ExchangeError::count(0)},
      {5000, 5000, 4149, ExchangeError::count(4149)},
      {1472, 0, 0, ExchangeError::count(0)},
      // Equal endpoints before the range check.
      {5000, 5000, 1, ExchangeError::duplicate_tile()},
      {3, 3, 4148, ExchangeError::duplicate_tile()},
      // The sender's range before the receiver's.
      {1473, 1472, 1, ExchangeError::tile(1473)},
      {0, 1472, 1, ExchangeError::tile(1472)},
      {65535, 0, 1, ExchangeError::tile(65535)},
  };
  const Topology topology = Topology::k410();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto plan = topology.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error) << plan.error().debug();
  }
}

// Every row that a plan builds decodes to what was asked: one send of the count in the sender
// row, and a receiver row that receives the same count at the receiver's phase.
TEST(ExchangePointToPoint, RowsDecodeToTheirPlanAcrossTheTopology) {
  const Topology topology = Topology::k410();
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  // Counts sit on both sides of each branch. 51, 52 and 53 switch put_receive_words between its
  // three layouts, 64 and 65 add the send_off word, and at 129 the remaining count minus one (64)
  // first reaches send_off's upper six-bit field. 4148 is the maximum.
  for (const std::uint32_t count : {1u, 2u, 51u, 52u, 53u, 64u, 65u, 128u, 129u, 4148u}) {
    // Strides 13 and 29 sample pairs spread over the topology without trying all 1472 squared;
    // equal tiles are skipped because they fail with DuplicateTile.
    for (std::uint16_t s = 0; s < tiles; s += 13) {
      for (std::uint16_t r = 5; r < tiles; r += 29) {
        if (s == r) continue;
        const auto plan = topology.point_to_point(s, r, count);
        ASSERT_TRUE(plan) << s << " -> " << r << ": " << plan.error().message();
        // Stops the sweep at the first failure instead of repeating it for thousands of pairs.
        if (HasFailure()) return;
        const std::uint16_t sp = *topology.physical(s);
        const std::uint16_t rp = *topology.physical(r);
        SCOPED_TRACE(::testing::Message() << s << " -> " << r << " count " << count);
        const SenderFacts sender = check_sender_row(plan->sender);
        EXPECT_EQ(sender.count, count);
        EXPECT_EQ(sender.direction, direction(sp, rp));
        // Plans leave the base at 0; patch_sender_address writes it later.
        EXPECT_EQ(sender.base_word, 0u);
        // Ties the encoded leading delay back to the 111-cycle window used by
        // Topology::point_to_point.
        EXPECT_EQ(sender.leading_delay, 111 - time_to_mux(sp, rp));
        // The check is given the receiver's physical tile and returns the count it decodes.
        EXPECT_EQ(check_point_to_point_receiver_row(plan->receiver, rp), count);
        if (HasFailure()) return;
      }
    }
  }
}

TEST(ExchangeMulticast, RowsOfKnownPlans) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    Row sender_row;
    std::vector<Row> receiver_rows;
  };
  // Receive cycles are mux time plus start 31, i.e. 3, 0 and 1. They appear in the a field of each
  // first delay_xpic, whose c field holds source physical 0. Receivers 2 and 3 sit in physical row
  // 1, so their phase 2 raises delay_pic's a field from 50 to 52.
  const std::vector<Case> cases = {
      // mux_times -28, -31, -30: start_cycle 31, sender_delay 30.
      {0, {1, 2, 3}, 52, 0, row_of({0x41800003, 0x40A0001E, 0x7E600003, 0x43A00000}),
       {row_of({0x41800003, 0x6400C000, 0x61914000, 0x64000640, 0x40A00038, 0x43A00000}),
        row_of({0x41800003, 0x64000000, 0x61A14000, 0x64000640, 0x40A00038, 0x43A00000}),
        row_of({0x41800003, 0x64004000, 0x61A14000, 0x64000640, 0x40A00038, 0x43A00000})}},
      // mux_time 0, start_cycle 0: no leading delay, sender_delay -1 makes trailing_delay 2.
      {4, {736}, 3, 0, row_of({0x41800003, 0x78400003, 0x40A00002, 0x43A00000}),
       {row_of({0x41800003, 0x64000080, 0x64008640, 0x61814000, 0x40A00007, 0x43A00000})}},
      // The largest multicast: send_off carries 4083.
      {0, {1}, 4148, 0, row_of({0x41800003, 0x40A0001B, 0x7FE00003, 0x766FC003, 0x43A00000}),
       {row_of({0x41800003, 0x64000000, 0x61994000, 0x67FFC640, 0x40A00038, 0x43A00000})}},
      // start_cycle 4095 is the last that fits.
      {0, {1}, 1, 4067, row_of({0x41800003, 0x40A00FFE, 0x78000003, 0x43A00000}),
       {row_of({0x41800003, 0x67F8C000, 0x64000640, 0x61914000, 0x40A00005, 0x43A00000})}},
  };
  const Topology topology = Topology::k410();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sender << " count " << c.count << " offset " << c.offset);
    const auto plan = topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(hex_row(plan->sender), hex_row(c.sender_row));
    ASSERT_EQ(plan->receivers.size(), c.receiver_rows.size());
    for (std::size_t i = 0; i < c.receiver_rows.size(); ++i) {
      EXPECT_EQ(hex_row(plan->receivers[i]), hex_row(c.receiver_rows[i])) << "receiver " << i;
    }
  }
}

// The count is checked before anything else, and the sender's range before the receiver list is
// looked at. Every receiver problem is a ReceiverSet error and comes before any schedule check.
// The start cycle is checked before any receive cycle.
TEST(ExchangeMulticast, FailsTheWayTheChecksAreOrdered) {
  struct Case {
    const char* why;
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const std::vector<Case> cases = {
      {"count first", 5000, {}, 0, 0, ExchangeError::count(0)},
      {"count before schedule", 0, {1}, 4149, 5000, ExchangeError::count(4149)},
      {"sender range before receiver set", 5000, {}, 1, 0, ExchangeError::tile(5000)},
      {"sender range before receivers", 1472, {1472}, 1, 0, ExchangeError::tile(1472)},
      {"empty receivers", 0, {}, 1, 0, ExchangeError::receiver_set()},
      {"sender among receivers", 7, {1, 7}, 1, 0, ExchangeError::receiver_set()},
      {"repeated receiver", 0, {1, 1}, 1, 0, ExchangeError::receiver_set()},
      {"receiver out of range is a set error", 0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {"receiver set before schedule", 0, {1, 1}, 1, 0xFFFFFFFF, ExchangeError::receiver_set()},
      // mux_time -28 needs 28 cycles; 28 + 4068 = 4096.
      {"start cycle past its field", 0, {1}, 1, 4068,
       ExchangeError::schedule(schedule_multicast_start)},
      {"start cycle overflows", 0, {1}, 1, 0xFFFFFFFF,
       ExchangeError::schedule(schedule_multicast_start)},
      // From physical 32: mux_times -73 and 68; start 73 + 3955 = 4028 fits, 68 + 4028 does not.
      {"receive cycle past its field", 736, {780, 0}, 1, 3955,
       ExchangeError::schedule(schedule_multicast_receive)},
  };
  const Topology topology = Topology::k410();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto plan = topology.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error) << plan.error().debug();
  }
  // One below the failing offset: start 73 + 3954 = 4027, and the later receiver's cycle 68 + 4027
  // = 4095 is the last the field holds.
  EXPECT_TRUE(topology.multicast(736, std::vector<std::uint16_t>{780, 0}, 1, 3954));
}

TEST(ExchangeMulticast, RowsDecodeToTheirPlanAcrossTheTopology) {
  const Topology topology = Topology::k410();
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  for (const std::uint32_t count : {1u, 51u, 52u, 53u, 65u, 4148u}) {
    for (std::uint16_t s = 0; s < tiles; s += 97) {
      std::vector<std::uint16_t> receivers;
      // Every tile but the sender is a receiver, so the earliest receiver over the whole chip sets
      // the start.
      for (std::uint16_t r = 0; r < tiles; ++r) {
        if (r != s) receivers.push_back(r);
      }
      const auto plan = topology.multicast(s, receivers, count, 0);
      ASSERT_TRUE(plan) << s << ": " << plan.error().message();
      const std::uint16_t sp = *topology.physical(s);
      SCOPED_TRACE(::testing::Message() << "sender " << s << " count " << count);
      const SenderFacts sender = check_sender_row(plan->sender);
      EXPECT_EQ(sender.count, count);
      EXPECT_EQ(sender.direction, 3u);
      ASSERT_EQ(plan->receivers.size(), receivers.size());
      // The earliest receiver gets its data at cycle 0; every receive cycle is the sender's
      // start plus its own multiplexer time.
      std::uint32_t earliest = 4096;
      // earliest starts at 4096, above any 12-bit receive cycle. start is the leading delay plus
      // one, undoing the start - 1 that Topology::multicast passes to sender_row.
      const std::int64_t start = sender.leading_delay + 1;
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint16_t rp = *topology.physical(receivers[i]);
        const ReceiverFacts facts = check_multicast_receiver_row(plan->receivers[i], rp);
        EXPECT_EQ(facts.count, count);
        EXPECT_EQ(facts.source_physical, sp);
        // Plans write only the mark into the c field, so the decoded window offset is 0 until
        // patch_multicast_receiver_address writes one.
        EXPECT_EQ(facts.window_word, 0u);
        EXPECT_EQ(static_cast<std::int64_t>(facts.receive_cycle), start + time_to_mux(sp, rp));
        earliest = std::min(earliest, facts.receive_cycle);
        if (HasFailure()) return;
      }
      // With offset 0 the start equals minus the smallest mux time, so the earliest receiver lands
      // on cycle 0.
      EXPECT_EQ(earliest, 0u);
    }
  }
}

// Plans report themselves at DEBUG; failures log nothing.
TEST(ExchangePlanLogging, SuccessfulPlansEmitOneDebugEvent) {
  // Logs as JSON with only this component's target at debug, and the capture stamps each line with
  // the fixed text "T" so the output can be compared exactly.
  log::Config config;
  config.format = log::Format::Json;
  ASSERT_TRUE(log::Filter::parse("zoa_exchange=debug", config.filter));
  log::CaptureForTests capture(config, "T");

  const Topology topology = Topology::k410();
  ASSERT_TRUE(topology.point_to_point(3, 9, 17));
  ASSERT_TRUE(topology.multicast(0, std::vector<std::uint16_t>{1, 2}, 52, 7));
  // The equal endpoints and the empty receiver list fail before the logging step, so only two
  // lines are expected.
  ASSERT_FALSE(topology.point_to_point(3, 3, 17));
  ASSERT_FALSE(topology.multicast(0, std::vector<std::uint16_t>{}, 52, 7));

  // The receivers field is the number of receiver rows, not their tiles, and fields appear in the
  // order they were passed to debug_event.
  EXPECT_EQ(capture.lines(),
            "{\"timestamp\":\"T\",\"level\":\"DEBUG\",\"fields\":{\"message\":\"assembled "
            "point-to-point exchange\",\"sender_logical\":3,\"receiver_logical\":9,\"count\":17}}\n"
            "{\"timestamp\":\"T\",\"level\":\"DEBUG\",\"fields\":{\"message\":\"assembled "
            "multicast exchange\",\"sender_logical\":0,\"receivers\":2,\"count\":52,"
            "\"schedule_offset\":7}}\n");
}

}  // namespace
}  // namespace zoa::exchange
