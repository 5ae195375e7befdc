// Instruction word encoders and the timing model between physical tiles. Private to the component:
// callers outside it see only finished rows.
#pragma once

#include <cstdint>
#include <expected>

#include "zoa/exchange.h"

namespace zoa::exchange {

// Each argument is shifted into its field and masked; bits that do not fit are dropped, never
// reported. Callers keep arguments within the fields.
constexpr std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction,
                             std::uint32_t base_word) {
  return 0x78000000u | ((count_minus_one << 21) & 0x07E00000u) | ((base_word << 3) & 0x001FFFF8u) |
         (direction & 7u);
}

// Continues a send beyond its first 64 words; the remaining count minus one is split over two
// six-bit fields, and word bit 20 stays clear so that it never reads as a send word.
constexpr std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                 std::uint32_t base_word) {
  return 0x70000000u | ((count_minus_one << 21) & 0x07E00000u) |
         (((count_minus_one >> 6) << 14) & 0x000FC000u) | ((base_word << 3) & 0x00003FF8u) |
         (direction & 7u);
}

constexpr std::uint32_t delay(std::uint32_t cycles) { return 0x40A00000u | (cycles & 0x0007FFFFu); }

constexpr std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000u | ((a << 19) & 0x03F80000u) | ((b << 18) & 0x00040000u) | (c & 0x0003FFFFu);
}

constexpr std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000u | ((a << 14) & 0x03FFC000u) | ((b << 13) & 0x00002000u) | (c & 0x00001FFFu);
}

inline constexpr std::uint32_t send_mask = 0xF8000000u;
inline constexpr std::uint32_t send_tag = 0x78000000u;
constexpr bool is_send(std::uint32_t word) { return (word & send_mask) == send_tag; }

// A delay_pic word whose c field carries the receive window mark (word address of 0x50000).
inline constexpr std::uint32_t receive_mark = receive_window_base / 4;  // 0x14000
inline constexpr std::uint32_t marked_mask = 0xFC014000u;
inline constexpr std::uint32_t marked_tag = 0x60000000u | receive_mark;
constexpr bool is_marked_delay_pic(std::uint32_t word) { return (word & marked_mask) == marked_tag; }

// Signed distance of the route from the source's physical tile to the destination's.
constexpr std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15);
  // Column groups above 7 fold back onto 0..7.
  const std::int32_t source_column = source_raw > 7 ? (source_raw ^ 15) : source_raw;
  const std::int32_t destination_column = destination_raw > 7 ? (destination_raw ^ 15) : destination_raw;
  const std::int32_t source_mux =
      source_column + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  const std::int32_t base = (destination_column - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane <= 1) {
    return destination_half == destination_lane ? base + 1 : base + 5;
  }
  return destination_half == static_cast<std::int32_t>(destination & 1) ? base + 2 : base + 4;
}

// 1 for a route that runs forward, 2 otherwise (zero displacement included).
constexpr std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1u : 2u;
}

// Cycle offset at which the source's data reaches the destination's input multiplexer; comparable
// between the receivers of one sender.
constexpr std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const auto source_raw = static_cast<std::int32_t>((source >> 2) & 15);
  const auto destination_raw = static_cast<std::int32_t>((destination >> 2) & 15);
  const auto source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t displacement = route_displacement(source, destination);
  const std::int32_t source_edge = source_raw > 7 ? ((source_raw * 4) ^ 0x3C) : source_raw * 4;
  const std::int32_t destination_edge =
      destination_raw > 7 ? ((destination_raw * 4) ^ 0x3C) : destination_raw * 4;
  const auto local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (static_cast<std::int32_t>((source >> 6) & 31) -
                                    static_cast<std::int32_t>((destination >> 6) & 31)) *
                                   2;
  const std::int32_t magnitude = displacement < 0 ? -displacement : displacement;
  return crossing + source_edge + turn - destination_edge + group_delta + magnitude - 34;
}

constexpr std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > max_count) return std::unexpected(ExchangeError::count(count));
  return {};
}

}  // namespace zoa::exchange
