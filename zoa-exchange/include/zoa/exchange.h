// Exchange code generation: the nine-word instruction rows that move words between tiles during an
// exchange phase, the K410 tile topology that maps logical tiles onto physical ones, point-to-point
// and multicast plans, and the patchers that write tile addresses into finished rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zoa::exchange {

// One tile's exchange program for one exchange: nine words, index 0 first, every word after the
// row end word zero. Stored little-endian wherever it becomes bytes.
inline constexpr std::size_t row_words = 9;
using Row = std::array<std::uint32_t, row_words>;

inline constexpr std::uint32_t row_start_word = 0x41800003;
inline constexpr std::uint32_t row_end_word = 0x43A00000;

// The most 32-bit words one exchange can move: 4095 + 53, the twelve-bit receive count field
// holding count - 53.
inline constexpr std::uint32_t max_count = 4148;

// Multicast receive addresses are patched as 13-bit word offsets into this byte window.
inline constexpr std::uint32_t receive_window_base = 0x50000;
inline constexpr std::uint32_t receive_window_limit = 0x58000;

enum class ExchangeErrorKind : std::uint8_t {
  Tile,
  DuplicateTile,
  Count,
  ReceiverSet,
  Schedule,
  Address,
};

// A small plain value: the kind, and the one number or fixed text that the kind carries.
struct ExchangeError {
  ExchangeErrorKind kind = ExchangeErrorKind::Count;
  std::uint32_t value = 0;    // logical tile (Tile), word count (Count), byte address (Address)
  std::string_view what;      // Schedule only: which schedule value does not fit; a static literal

  static constexpr ExchangeError tile(std::uint16_t logical) {
    return {ExchangeErrorKind::Tile, logical, {}};
  }
  static constexpr ExchangeError duplicate_tile() { return {ExchangeErrorKind::DuplicateTile, 0, {}}; }
  static constexpr ExchangeError count(std::uint32_t words) {
    return {ExchangeErrorKind::Count, words, {}};
  }
  static constexpr ExchangeError receiver_set() { return {ExchangeErrorKind::ReceiverSet, 0, {}}; }
  static constexpr ExchangeError schedule(std::string_view what) {
    return {ExchangeErrorKind::Schedule, 0, what};
  }
  static constexpr ExchangeError address(std::uint32_t byte_address) {
    return {ExchangeErrorKind::Address, byte_address, {}};
  }

  std::string message() const;
  std::vector<std::string> causes() const { return {}; }
  // Names the variant and its carried value, e.g. `Tile(1472)`.
  std::string debug() const;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

// The fixed texts that ExchangeError::schedule carries.
inline constexpr std::string_view schedule_sender_delay = "sender delay";
inline constexpr std::string_view schedule_multicast_start = "multicast start cycle";
inline constexpr std::string_view schedule_multicast_receive = "multicast receive cycle";

struct Plan {
  Row sender{};
  Row receiver{};
};

struct MulticastPlan {
  Row sender{};
  std::vector<Row> receivers;  // in the order of the receiver list given to Topology::multicast
};

// The K410 logical to physical mapping: pairs of tiles run down one physical column of 23 rows,
// then up the next.
std::uint16_t k410_logical_to_physical(std::uint16_t logical);

// The tile topology. Immutable once built.
class Topology {
 public:
  static Topology k410();

  std::size_t tile_count() const { return logical_to_physical_.size(); }
  std::span<const std::uint16_t> logical_to_physical() const { return logical_to_physical_; }

  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                    std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;

  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender_logical,
                                                        std::span<const std::uint16_t> receiver_logical,
                                                        std::uint32_t count,
                                                        std::uint32_t schedule_offset) const;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

// Writes the sender's source address into the row's first send word. The row changes only on
// success.
std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address);

// Writes the receive address into the row's marked delay_pic word (multicast receiver rows only).
// The row changes only on success.
std::expected<void, ExchangeError> patch_multicast_receiver_address(Row& row,
                                                                    std::uint32_t byte_address);

}  // namespace zoa::exchange
