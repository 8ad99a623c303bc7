#include "vector/distance/metric.h"

#include <string>

namespace zentoq::vector {

DistanceMetric parse_metric(std::string_view name) {
  // Full Unicode lower-casing maps exactly one non-ASCII character to an ASCII letter
  // (KELVIN SIGN to 'k'), and no recognised name holds a 'k'; so lower-casing the ASCII
  // letters alone recognises exactly the same names.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return DistanceMetric::Euclidean;
  if (lower == "dot" || lower == "dotproduct" || lower == "dot_product") return DistanceMetric::DotProduct;
  return DistanceMetric::Cosine;
}

}  // namespace zentoq::vector
