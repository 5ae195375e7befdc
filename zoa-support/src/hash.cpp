/*
 * Computes keyed SipHash values over byte spans, using two compression rounds per 8-byte word and
 * four finalization rounds. seeded_hash uses a key drawn from std::random_device on its first call
 * and reuses it for the rest of the process, so its results match only within a single run.
 */
#include "zoa/support/hash.h"

#include <bit>
#include <cstring>
#include <random>

namespace zoa {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

// Assembles count bytes little-endian into a word, with the first byte lowest; count must be at
// most 8, and a count of 0 gives 0 without reading memory.
std::uint64_t load_le64(const std::byte* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  }
  return word;
}

struct RunKey {
  std::uint64_t k0, k1;
};

RunKey draw_run_key() {
  std::random_device source;
  const auto word = [&] {
    // Each std::random_device call supplies the low half of a word after one call has been shifted
    // into the high half.
    return (static_cast<std::uint64_t>(source()) << 32) | static_cast<std::uint64_t>(source());
  };
  return {word(), word()};
}

}  // namespace

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  // Rounds the length down to a multiple of 8; for 11 bytes, whole is 8, giving one full word and
  // a 3-byte tail.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(bytes.data() + i, 8));
  // The tail holds the 0 to 7 bytes left over, with the length's low byte in the top byte, so an
  // 11-byte input ends with bytes 8 to 10 and 11 << 56.
  s.compress(load_le64(bytes.data() + whole, bytes.size() - whole) |
             (static_cast<std::uint64_t>(bytes.size()) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t seeded_hash(std::span<const std::byte> bytes) {
  // Initializing a function-local static happens once, on first use, even across threads.
  static const RunKey key = draw_run_key();
  return siphash(key.k0, key.k1, bytes);
}

}  // namespace zoa
