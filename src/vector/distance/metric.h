// Distance metrics: their stored codes, their names and the similarity derived from a
// distance.
//
//   code  variant      kernel                          similarity from distance d
//   0     Cosine       1 - dot(a, b)                   1 - d
//   1     Euclidean    sqrt(sum of (a[i] - b[i])^2)    1 / (d + 1)
//   2     DotProduct   -dot(a, b)                      -d
//
// The code is the metric's form in byte images; the variant name its form in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zentoq::vector {

enum class DistanceMetric : uint8_t {
  Cosine = 0,
  Euclidean = 1,
  DotProduct = 2,
};

constexpr uint8_t metric_code(DistanceMetric m) { return static_cast<uint8_t>(m); }

// The metric of a stored code; nothing for an unknown code.
constexpr std::optional<DistanceMetric> metric_from_code(uint32_t code) {
  if (code > 2) return std::nullopt;
  return static_cast<DistanceMetric>(code);
}

// The metric a caller names: lower-cased, "l2" and "euclidean" give Euclidean; "dot",
// "dotproduct" and "dot_product" give DotProduct; every other text (the empty text
// included) gives Cosine. No name is refused.
DistanceMetric parse_metric(std::string_view name);

}  // namespace zentoq::vector
