#include <algorithm>

#include "words.h"
#include "zoa/exchange.h"

namespace zoa::exchange {
namespace {

constexpr std::uint32_t max_send_address = 0xFFFFC;  // word address fills send's 18-bit base field
constexpr std::uint32_t send_keep = 0xFFE00007u;     // count and direction
constexpr std::uint32_t send_base = 0x001FFFF8u;
constexpr std::uint32_t max_window_word = 0x1FFF;    // the 13 low bits of the marked c field
constexpr std::uint32_t window_keep = 0xFFFFE000u;

}  // namespace

std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) {
  if (byte_address % 4 != 0 || byte_address > max_send_address) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t word_address = byte_address / 4;
  // The first send word carries the transfer's base; a following send_off word is left as it is.
  const auto word = std::ranges::find_if(row, is_send);
  if (word == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *word = (*word & send_keep) | ((word_address << 3) & send_base);
  return {};
}

std::expected<void, ExchangeError> patch_multicast_receiver_address(Row& row,
                                                                    std::uint32_t byte_address) {
  if (byte_address < receive_window_base || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const std::uint32_t window_word = (byte_address - receive_window_base) / 4;
  if (window_word > max_window_word) return std::unexpected(ExchangeError::address(byte_address));
  // Point-to-point receiver rows carry no mark, so they cannot be patched.
  const auto word = std::ranges::find_if(row, is_marked_delay_pic);
  if (word == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *word = (*word & window_keep) | window_word;
  return {};
}

}  // namespace zoa::exchange
