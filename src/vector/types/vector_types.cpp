#include "vector/types/vector_types.h"

#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace zentoq::vector {

std::string VectorError::to_string() const {
  switch (kind) {
    case Kind::DimensionMismatch:
      return fmt::format("Vector dimension mismatch: expected {}, got {}", expected, got);
    case Kind::InvalidVector:
      return fmt::format("Invalid vector: {}", text);
    case Kind::NotFound:
      return fmt::format("Vector not found: {}", expected);
    case Kind::InvariantViolation:
      return fmt::format("Invariant violation: {}", text);
  }
  return text;
}

std::optional<VectorError> validate(std::span<const float> v) {
  // Fast pass without branches on the values: all finite and any non-zero.
  uint32_t non_finite = 0, any_bits = 0;
  for (float x : v) {
    const uint32_t bits = std::bit_cast<uint32_t>(x) & 0x7fffffffu;
    non_finite |= static_cast<uint32_t>(bits >= 0x7f800000u);
    any_bits |= bits;
  }
  if (non_finite == 0 && any_bits != 0) return std::nullopt;
  // The first offender decides the text.
  bool all_zero = true;
  for (float x : v) {
    if (std::isnan(x)) return VectorError::invalid_vector("Vector contains NaN");
    if (std::isinf(x)) return VectorError::invalid_vector("Vector contains Infinity");
    if (x != 0.0f) all_zero = false;
  }
  if (all_zero) return VectorError::invalid_vector("Vector is all zeros");
  return std::nullopt;
}

}  // namespace zentoq::vector
