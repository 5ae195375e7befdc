// Overflow-checked arithmetic for values that come from files and arguments: nothing here wraps.
#pragma once

#include <concepts>
#include <optional>
#include <utility>

namespace zoa {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return static_cast<T>(a - b);
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Rounds `value` up to a multiple of `alignment` (0 and 1 mean no alignment). Alignments read from
// files need not be powers of two, so none is assumed.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
  if (alignment <= 1) return value;
  T remainder = static_cast<T>(value % alignment);
  if (remainder == 0) return value;
  return checked_add<T>(value, static_cast<T>(alignment - remainder));
}

// Narrowing that refuses values out of range instead of truncating.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

}  // namespace zoa
