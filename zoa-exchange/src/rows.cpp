#include "rows.h"

#include <algorithm>

#include "words.h"

namespace zoa::exchange {
namespace {

// Writes words from index 0 upward; every word not written stays 0.
class RowWriter {
 public:
  void put(std::uint32_t word) { row_[next_++] = word; }
  const Row& row() const { return row_; }

 private:
  Row row_{};
  std::size_t next_ = 0;
};

// The count-dependent words that close every receiver row. The receive count is split between
// delay_xpic's twelve-bit a field and delay_pic, so that counts up to 4148 fit.
void put_receive_words(RowWriter& w, std::uint32_t count, std::uint32_t phase, std::uint32_t mark) {
  if (count <= 51) {
    w.put(delay_xpic(count - 1, 0, 1600));
    w.put(delay_pic(51 - count + phase, 0, 0) | mark);
    w.put(delay(count + 4));
  } else if (count == 52) {
    w.put(delay_pic(phase + 50, 0, 0) | mark);
    w.put(delay_xpic(0, 0, 1600));
    w.put(delay(56));
  } else {
    w.put(delay_pic(phase + 51, 0, 0) | mark);
    w.put(delay_xpic(count - 53, 0, 1600));
    w.put(delay(56));
  }
  w.put(row_end_word);
}

}  // namespace

Row sender_row(std::int32_t sender_delay, std::uint32_t count, std::uint32_t direction_bits) {
  RowWriter w;
  w.put(row_start_word);
  if (sender_delay >= 0) w.put(delay(static_cast<std::uint32_t>(sender_delay)));
  const std::uint32_t first_packet = std::min<std::uint32_t>(count, 64);
  w.put(send(first_packet - 1, direction_bits, 0));
  if (count > 64) w.put(send_off(count - 65, direction_bits, 0));
  // Counts are at most 4148 and delays at most 0x7FFFF, so this stays well inside 32 bits.
  const std::int32_t trailing_delay = 4 - sender_delay - static_cast<std::int32_t>(count);
  if (trailing_delay >= 0) w.put(delay(static_cast<std::uint32_t>(trailing_delay)));
  w.put(row_end_word);
  return w.row();
}

Row point_to_point_receiver_row(std::uint32_t count, std::uint32_t phase) {
  RowWriter w;
  w.put(1);
  w.put(row_start_word);
  w.put(delay_xpic(112, 0, 0));
  put_receive_words(w, count, phase, 0);
  return w.row();
}

Row multicast_receiver_row(std::uint32_t count, std::uint32_t phase, std::uint32_t receive_cycle,
                           std::uint32_t source_physical) {
  RowWriter w;
  w.put(row_start_word);
  w.put(delay_xpic(receive_cycle, 0, source_physical));
  put_receive_words(w, count, phase, receive_mark);
  return w.row();
}

}  // namespace zoa::exchange
