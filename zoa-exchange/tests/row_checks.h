// A small decoder for exchange rows, so that tests check the properties a row must have instead of
// restating its words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "zoa/exchange.h"

namespace zoa::exchange::rowcheck {

constexpr std::uint32_t field(std::uint32_t word, unsigned low, unsigned bits) {
  return (word >> low) & ((1u << bits) - 1);
}
constexpr bool is_send_word(std::uint32_t w) { return (w & 0xF8000000u) == 0x78000000u; }
constexpr bool is_send_off_word(std::uint32_t w) { return (w & 0xF8000000u) == 0x70000000u; }
constexpr bool is_delay_word(std::uint32_t w) { return (w & 0xFFF80000u) == 0x40A00000u; }
constexpr bool is_pic_word(std::uint32_t w) { return (w & 0xFC000000u) == 0x60000000u; }
constexpr bool is_xpic_word(std::uint32_t w) { return (w & 0xFC000000u) == 0x64000000u; }
constexpr bool is_marked_word(std::uint32_t w) { return (w & 0xFC014000u) == 0x60014000u; }

// Index of the one end word; every word after it is zero and none before it is.
inline std::optional<std::size_t> end_index(const Row& row) {
  std::optional<std::size_t> end;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i] == row_end_word) {
      EXPECT_FALSE(end) << "second end word at " << i;
      end = i;
    } else if (end) {
      EXPECT_EQ(row[i], 0u) << "word after the end word at " << i;
    } else {
      EXPECT_NE(row[i], 0u) << "zero word before the end word at " << i;
    }
  }
  EXPECT_TRUE(end) << "no end word";
  return end;
}

struct SenderFacts {
  std::uint32_t count = 0;      // words moved, from send and send_off
  std::uint32_t direction = 0;
  std::uint32_t base_word = 0;  // as patched into the send word
  std::int64_t leading_delay = -1;  // -1 when absent
};

// A sender row: start word, optional delay, exactly one send word (and a send_off beyond 64
// words), optional delay, end word.
inline SenderFacts check_sender_row(const Row& row) {
  SenderFacts facts;
  const auto end = end_index(row);
  EXPECT_EQ(row[0], row_start_word);
  int sends = 0;
  int send_offs = 0;
  std::size_t send_at = 0;
  for (std::size_t i = 0; end && i < *end; ++i) {
    const std::uint32_t w = row[i];
    if (is_send_word(w)) {
      ++sends;
      send_at = i;
      facts.count += field(w, 21, 6) + 1;
      facts.direction = field(w, 0, 3);
      facts.base_word = field(w, 3, 18);
    } else if (is_send_off_word(w)) {
      ++send_offs;
      EXPECT_EQ(i, send_at + 1) << "send_off must follow the send word";
      EXPECT_EQ(field(w, 20, 1), 0u);
      facts.count += (field(w, 21, 6) | (field(w, 14, 6) << 6)) + 1;
      EXPECT_EQ(field(w, 0, 3), facts.direction);
    } else if (is_delay_word(w)) {
      if (i == 1) facts.leading_delay = field(w, 0, 19);
    } else if (i != 0) {
      ADD_FAILURE() << "unexpected word 0x" << std::hex << w << " at " << std::dec << i;
    }
  }
  EXPECT_EQ(sends, 1);
  EXPECT_LE(send_offs, 1);
  if (sends == 1 && send_offs == 1) {
    EXPECT_EQ(field(row[send_at], 21, 6), 63u) << "a continued send opens with a full 64 words";
  }
  return facts;
}

// The count-dependent receive words starting at `at`; returns the count they receive and checks
// the phase in the delay_pic word and the closing delay.
inline std::uint32_t check_receive_words(const Row& row, std::size_t at, std::uint32_t phase,
                                         bool marked) {
  const std::uint32_t first = row[at];
  const std::uint32_t second = row[at + 1];
  const std::uint32_t closing = row[at + 2];
  std::uint32_t count = 0;
  std::uint32_t pic = 0;
  if (is_xpic_word(first)) {
    count = field(first, 14, 12) + 1;
    EXPECT_EQ(field(first, 0, 13), 1600u);
    EXPECT_LE(count, 51u);
    pic = second;
    EXPECT_EQ(field(pic, 19, 7), 51 - count + phase);
    EXPECT_EQ(closing, 0x40A00000u | (count + 4));
  } else {
    pic = first;
    EXPECT_TRUE(is_xpic_word(second));
    EXPECT_EQ(field(second, 0, 13), 1600u);
    const std::uint32_t pic_a = field(pic, 19, 7);
    count = pic_a == phase + 50 ? 52 : field(second, 14, 12) + 53;
    if (count == 52) {
      EXPECT_EQ(field(second, 14, 12), 0u);
    } else {
      EXPECT_EQ(pic_a, phase + 51);
    }
    EXPECT_EQ(closing, 0x40A00000u | 56);
  }
  EXPECT_TRUE(is_pic_word(pic));
  EXPECT_EQ(is_marked_word(pic), marked);
  EXPECT_EQ(field(pic, 18, 1), 0u);
  EXPECT_EQ(row[at + 3], row_end_word);
  return count;
}

// A point-to-point receiver row: 1, start word, the fixed delay_xpic, the receive words; no mark.
inline std::uint32_t check_point_to_point_receiver_row(const Row& row, std::uint32_t physical) {
  EXPECT_EQ(end_index(row), std::optional<std::size_t>(6));
  EXPECT_EQ(row[0], 1u);
  EXPECT_EQ(row[1], row_start_word);
  EXPECT_EQ(row[2], 0x641C0000u);
  for (const std::uint32_t w : row) EXPECT_FALSE(is_marked_word(w));
  return check_receive_words(row, 3, (physical >> 6) * 2, false);
}

struct ReceiverFacts {
  std::uint32_t count = 0;
  std::uint32_t receive_cycle = 0;
  std::uint32_t source_physical = 0;
  std::uint32_t window_word = 0;  // low 13 bits of the marked word's c field
};

// A multicast receiver row: start word, delay_xpic with receive cycle and sender, receive words
// with exactly one marked delay_pic.
inline ReceiverFacts check_multicast_receiver_row(const Row& row, std::uint32_t physical) {
  ReceiverFacts facts;
  EXPECT_EQ(end_index(row), std::optional<std::size_t>(5));
  EXPECT_EQ(row[0], row_start_word);
  EXPECT_TRUE(is_xpic_word(row[1]));
  facts.receive_cycle = field(row[1], 14, 12);
  facts.source_physical = field(row[1], 0, 13);
  int marks = 0;
  for (const std::uint32_t w : row) {
    if (is_marked_word(w)) {
      ++marks;
      EXPECT_EQ(field(w, 13, 5), 0x14000u >> 13);
      facts.window_word = field(w, 0, 13);
    }
  }
  EXPECT_EQ(marks, 1);
  facts.count = check_receive_words(row, 2, (physical >> 6) * 2, true);
  return facts;
}

}  // namespace zoa::exchange::rowcheck
