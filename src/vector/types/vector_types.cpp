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

namespace {

// One pass without branches on the values: whether any element is non-finite, and
// whether any has a non-zero magnitude.
struct Scan {
  bool non_finite = false;
  bool any_nonzero = false;
};
Scan scan(std::span<const float> v) {
  uint32_t non_finite = 0, any_bits = 0;
  for (float x : v) {
    const uint32_t bits = std::bit_cast<uint32_t>(x) & 0x7fffffffu;
    non_finite |= static_cast<uint32_t>(bits >= 0x7f800000u);
    any_bits |= bits;
  }
  return {non_finite != 0, any_bits != 0};
}

// The text of the first non-finite element (the caller knows there is one).
std::string first_non_finite(std::span<const float> v) {
  for (float x : v) {
    if (std::isnan(x)) return "Vector contains NaN";
    if (std::isinf(x)) return "Vector contains Infinity";
  }
  return {};
}

}  // namespace

std::optional<VectorError> validate(std::span<const float> v) {
  const Scan s = scan(v);
  if (!s.non_finite && s.any_nonzero) return std::nullopt;
  if (s.non_finite) return VectorError::invalid_vector(first_non_finite(v));
  return VectorError::invalid_vector("Vector is all zeros");
}

std::optional<std::string> non_finite(std::span<const float> v) {
  if (!scan(v).non_finite) return std::nullopt;
  return first_non_finite(v);
}

}  // namespace zentoq::vector
