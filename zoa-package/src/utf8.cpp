/*
 * Walks the text one sequence at a time, accepting single ASCII bytes and multi-byte sequences
 * whose lead and continuation bytes fit the well-formed UTF-8 table. It stops at the first fault
 * and reports its starting index.
 */
#include "utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace zoa::package {

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // Allowed range of the second byte and the sequence length, after the Unicode table of
    // well-formed byte sequences; later bytes are always 0x80 to 0xBF.
    std::uint8_t low = 0x80, high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, high = 0x8F;
    } else {
      // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF never start a sequence; 0xC0 and 0xC1 could only begin
      // overlong two-byte forms.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t byte = bytes[i + k];
      const bool fits = k == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
      // k counts the bytes accepted so far. For example, E0 80 is reported as an invalid sequence
      // of 1 bytes, because 0x80 is below the 0xA0 that E0 requires.
      if (!fits) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace zoa::package
