// Rounding a double to the nearest float, with overflow to infinity made explicit (a
// plain conversion of a double beyond the float range is undefined behaviour).
#pragma once

#include <cmath>
#include <limits>

namespace zentoq {

inline float nearest_float(double d) {
  // Halfway between FLT_MAX and 2^128: from there on the nearest is infinity (the tie
  // goes to the even neighbour, which is infinity too).
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::fabs(d) >= kOverflow) {
    return std::signbit(d) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

}  // namespace zentoq
