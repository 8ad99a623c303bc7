// Unsigned arithmetic that stops at the type's largest value instead of wrapping: for
// sizes worked out from counts that outside bytes may set (a header, an image), where
// a wrapped product would pass a bounds check it should fail.
#pragma once

#include <cstdint>
#include <limits>

namespace zentoq {

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace zentoq
