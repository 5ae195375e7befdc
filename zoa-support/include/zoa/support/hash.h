// Hashing for containers keyed by values that come from input files: tile and page numbers, file
// offsets, symbol and binding names.
//
// The standard library hashes an integer to itself and a string with a fixed, published seed, so a
// file can choose keys that all land in one bucket chain and turn every lookup into a walk of the
// whole table. `SeededHash` runs SipHash-2-4 under a key drawn once per run from the system's
// random source: a file cannot know which keys collide. Iteration order of such a container changes
// from run to run, so nothing that reaches an output may depend on it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zoa {

// SipHash-2-4 of `bytes` under the 128-bit key (`k0`, `k1`).
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::byte> bytes);

// SipHash-2-4 of `bytes` under this run's key.
std::uint64_t seeded_hash(std::span<const std::byte> bytes);

struct SeededHash {
  // Lets a container of std::string keys be searched with a std::string_view.
  using is_transparent = void;

  std::size_t operator()(std::string_view text) const {
    return seeded_hash(std::as_bytes(std::span(text.data(), text.size())));
  }
  std::size_t operator()(const std::string& text) const { return (*this)(std::string_view(text)); }

  template <std::integral T>
  std::size_t operator()(T value) const {
    const auto word = static_cast<std::uint64_t>(value);
    return seeded_hash(std::as_bytes(std::span(&word, 1)));
  }

  template <std::integral A, std::integral B>
  std::size_t operator()(const std::pair<A, B>& pair) const {
    const std::uint64_t words[2] = {static_cast<std::uint64_t>(pair.first),
                                    static_cast<std::uint64_t>(pair.second)};
    return seeded_hash(std::as_bytes(std::span(words)));
  }
};

}  // namespace zoa
