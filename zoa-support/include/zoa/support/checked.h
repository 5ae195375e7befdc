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

// Rounds `value` up to a multiple of `alignment` (a power of two, or 0/1 for no alignment).
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
  if (alignment <= 1) return value;
  T mask = static_cast<T>(alignment - 1);
  auto bumped = checked_add<T>(value, mask);
  if (!bumped) return std::nullopt;
  return static_cast<T>(*bumped & static_cast<T>(~mask));
}

// Narrowing that refuses values out of range instead of truncating.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

}  // namespace zoa
