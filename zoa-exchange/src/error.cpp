/*
 * Turns an ExchangeError into text in two ways. message() gives a sentence for users, with the
 * count limit taken from max_count and addresses in hex. debug() names the kind with its carried
 * value, and there addresses are in decimal. Both switch over every kind and fall back to fixed
 * text only for a kind value outside the enum.
 */
#include <fmt/format.h>

#include "zoa/exchange.h"

namespace zoa::exchange {

std::string ExchangeError::message() const {
  switch (kind) {
    case ExchangeErrorKind::Tile:
      return fmt::format("logical tile {} is out of range", value);
    case ExchangeErrorKind::DuplicateTile:
      return "exchange endpoints must be distinct";
    case ExchangeErrorKind::Count:
      return fmt::format("exchange count {} is outside 1..={}", value, max_count);
    case ExchangeErrorKind::ReceiverSet:
      return "invalid multicast receiver set";
    // what is one of the fixed schedule texts from the header, giving for example "exchange
    // schedule is not encodable: sender delay".
    case ExchangeErrorKind::Schedule:
      return fmt::format("exchange schedule is not encodable: {}", what);
    case ExchangeErrorKind::Address:
      return fmt::format("tile address 0x{:x} is not encodable", value);
  }
  return "unknown exchange error";
}

std::string ExchangeError::debug() const {
  switch (kind) {
    case ExchangeErrorKind::Tile:
      return fmt::format("Tile({})", value);
    case ExchangeErrorKind::DuplicateTile:
      return "DuplicateTile";
    case ExchangeErrorKind::Count:
      return fmt::format("Count({})", value);
    case ExchangeErrorKind::ReceiverSet:
      return "ReceiverSet";
    case ExchangeErrorKind::Schedule:
      return fmt::format("Schedule(\"{}\")", what);
    case ExchangeErrorKind::Address:
      return fmt::format("Address({})", value);
  }
  return "Unknown";
}

}  // namespace zoa::exchange
