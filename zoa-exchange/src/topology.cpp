/*
 * Builds exchange plans on the K410 tile layout. k410() fills a 1472-entry logical-to-physical
 * table once. point_to_point and multicast check their inputs in a fixed order, map logical tiles
 * to physical ones, and use the timing model from words.h to pick delays and receive cycles, which
 * they pass to the row builders in rows.h. Each check returns the first error it meets, and a plan
 * is logged at debug level only once it is complete, so failures log nothing.
 */
#include <algorithm>
#include <vector>

#include "rows.h"
#include "words.h"
#include "zoa/exchange.h"
#include "zoa/support/checked.h"
#include "zoa/support/log.h"

namespace zoa::exchange {
namespace {

constexpr std::string_view log_target = "zoa_exchange";

// 23 rows of 64 physical tiles; the mapping below fills every one of them.
constexpr std::size_t k410_tiles = 1472;
constexpr std::uint32_t k410_column_rows = 23;
constexpr std::uint32_t physical_row_tiles = 64;

// The sender waits so that its data meets the receiver's fixed receive window.
constexpr std::int32_t point_to_point_window = 111;
constexpr std::int32_t max_sender_delay = 0x7FFFF;  // delay's 19-bit field
constexpr std::uint32_t max_cycle = 4095;           // delay_xpic's 12-bit a field
constexpr std::uint32_t multicast_direction = 3;

}  // namespace

// The two tiles of a pair sit two physical tiles apart in one row, pairs fill a block of 23 rows,
// and blocks alternate between column offsets 0 and 1 of each group of four columns. Example:
// logical 700 is pair 350 in block 15, which is odd, so its row is 22 - 5 = 17 and its column 7 *
// 4 + 1 = 29, giving physical 17 * 64 + 29 = 1117.
std::uint16_t k410_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical >> 1;
  const std::uint32_t lane = logical & 1u;
  const std::uint32_t block = pair / k410_column_rows;
  std::uint32_t row = pair % k410_column_rows;
  if (block & 1u) row = k410_column_rows - 1 - row;  // odd columns count upward
  const std::uint32_t column = (block >> 1) * 4 + (block & 1u);
  return static_cast<std::uint16_t>(row * physical_row_tiles + column + lane * 2);
}

Topology Topology::k410() {
  std::vector<std::uint16_t> mapping(k410_tiles);
  for (std::size_t logical = 0; logical < k410_tiles; ++logical) {
    mapping[logical] = k410_logical_to_physical(static_cast<std::uint16_t>(logical));
  }
  return Topology(std::move(mapping));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::tile(logical));
  return logical_to_physical_[logical];
}

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  // Equal endpoints are refused before the range check, out-of-range pairs included.
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t route = direction(*sender, *receiver);
  const std::int32_t mux_time = time_to_mux(*sender, *receiver);
  // Example: logical 0 to 1 is physical 0 to 2 with mux_time -28, so sender_delay is 111 + 28 =
  // 139.
  const std::int32_t sender_delay = point_to_point_window - mux_time;
  // -1 is the lowest value accepted, since sender_row then writes no leading delay word; a value
  // above 0x7FFFF would not fit delay's field.
  if (sender_delay < -1 || sender_delay > max_sender_delay) {
    return std::unexpected(ExchangeError::schedule(schedule_sender_delay));
  }

  Plan plan{
      .sender = sender_row(sender_delay, count, route),
      .receiver = point_to_point_receiver_row(count, receiver_phase(*receiver)),
  };
  if (log::enabled(log_target, log::Level::Debug)) {
    log::debug_event(log_target, "assembled point-to-point exchange",
                     {log::integer("sender_logical", sender_logical),
                      log::integer("receiver_logical", receiver_logical),
                      log::integer("count", count)});
  }
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto source = physical(sender_logical);
  if (!source) return std::unexpected(source.error());
  const std::uint32_t source_physical = *source;

  // Seen tiles, starting with the sender; membership only.
  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());
  // seen has one entry per logical tile. Marking the sender first makes a sender listed among the
  // receivers a ReceiverSet error, just like a repeated receiver. Indexing by sender_logical is in
  // range because physical() accepted it above.
  std::vector<bool> seen(logical_to_physical_.size(), false);
  seen[sender_logical] = true;
  std::int32_t minimum_mux = 0;
  bool first = true;
  for (const std::uint16_t receiver : receiver_logical) {
    // A receiver out of range reports ReceiverSet rather than Tile, and the bound is tested before
    // seen is indexed.
    if (receiver >= logical_to_physical_.size() || seen[receiver]) {
      return std::unexpected(ExchangeError::receiver_set());
    }
    seen[receiver] = true;
    const std::int32_t mux = time_to_mux(source_physical, logical_to_physical_[receiver]);
    minimum_mux = first ? mux : std::min(minimum_mux, mux);
    first = false;
  }

  // The smallest mux time fixes how late the sender must start so that no receive cycle is
  // negative. Example: mux times -28, -31 and -30 give natural_start 31; if all are non-negative
  // the start is 0.
  const auto natural_start = static_cast<std::uint32_t>(std::max(-minimum_mux, 0));
  const auto start_cycle = checked_add(natural_start, schedule_offset);
  // The offset delays the whole multicast; a sum that overflows or exceeds 4095 is refused, e.g.
  // mux -28 with offset 4068 gives 4096.
  if (!start_cycle || *start_cycle > max_cycle) {
    return std::unexpected(ExchangeError::schedule(schedule_multicast_start));
  }
  const auto start = static_cast<std::int32_t>(*start_cycle);

  MulticastPlan plan;
  // The leading delay is start - 1, so start 0 writes no leading delay word and start 31 writes
  // delay 30.
  plan.sender = sender_row(start - 1, count, multicast_direction);
  plan.receivers.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    const std::uint32_t receiver_physical = logical_to_physical_[receiver];
    // Never negative, since start_cycle covers the earliest receiver; a large offset can still
    // push it past the field.
    const std::int32_t receive_cycle = time_to_mux(source_physical, receiver_physical) + start;
    // Returning here drops the partly built plan, so a caller gets either every receiver row or
    // none.
    if (receive_cycle < 0 || receive_cycle > static_cast<std::int32_t>(max_cycle)) {
      return std::unexpected(ExchangeError::schedule(schedule_multicast_receive));
    }
    plan.receivers.push_back(multicast_receiver_row(count, receiver_phase(receiver_physical),
                                                    static_cast<std::uint32_t>(receive_cycle),
                                                    source_physical));
  }

  if (log::enabled(log_target, log::Level::Debug)) {
    log::debug_event(log_target, "assembled multicast exchange",
                     {log::integer("sender_logical", sender_logical),
                      log::integer("receivers", plan.receivers.size()),
                      log::integer("count", count),
                      log::integer("schedule_offset", schedule_offset)});
  }
  return plan;
}

}  // namespace zoa::exchange
