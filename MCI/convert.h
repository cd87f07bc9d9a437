/*
 * convert.h - checked narrowing of sizes and counts. A size that does not
 * fit its target type is a fault of the caller's arithmetic, never silently
 * cut: kel_narrow raises FFD_INTERNAL_ERROR, kel_saturate clamps.
 */
#ifndef KEL_CONVERT_H
#define KEL_CONVERT_H

#include <limits>
#include <type_traits>
#include <utility>

#include "ffd.h"

template <class To, class From>
constexpr bool kel_fits(From v) noexcept {
  static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
  return std::in_range<To>(v);
}

template <class To, class From>
To kel_narrow(From v) {
  if (!kel_fits<To>(v)) throw static_cast<FFD_RESULT>(FFD_INTERNAL_ERROR);
  return static_cast<To>(v);
}

template <class To, class From>
constexpr To kel_saturate(From v) noexcept {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// Sum of unsigned 32-bit counts that sticks at the maximum instead of wrapping.
constexpr uint32_t kel_add_saturated(uint32_t a, uint32_t b) noexcept {
  return (a > std::numeric_limits<uint32_t>::max() - b) ? std::numeric_limits<uint32_t>::max() : a + b;
}

#endif
