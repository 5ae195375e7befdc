// Row assembly shared by the point-to-point and multicast builders. Rows live on the stack: building
// one never touches the heap.
#pragma once

#include <cstdint>

#include "zoa/exchange.h"

namespace zoa::exchange {

// Start word, optional leading delay, send (and send_off beyond 64 words), optional trailing delay,
// end word. A negative sender_delay writes no leading delay.
Row sender_row(std::int32_t sender_delay, std::uint32_t count, std::uint32_t direction);

// The receiver row of a point-to-point plan. It differs from a multicast receiver row on purpose:
// a leading word 1, a fixed first delay_xpic, and no receive window mark.
Row point_to_point_receiver_row(std::uint32_t count, std::uint32_t receiver_phase);

// A multicast receiver row: receive cycle and sender tile in the first delay_xpic, and the marked
// delay_pic word that patch_multicast_receiver_address fills in.
Row multicast_receiver_row(std::uint32_t count, std::uint32_t receiver_phase,
                           std::uint32_t receive_cycle, std::uint32_t source_physical);

// Twice the physical row of a tile: the phase at which it can accept data.
constexpr std::uint32_t receiver_phase(std::uint32_t physical) { return (physical >> 6) * 2; }

}  // namespace zoa::exchange
