/*
 * Ranks rows by computing every distance first, then sorting row indices rather than rows, and
 * pairing the leading indices with their distances.
 */
#include "vector/distance/brute_force.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vector/distance/distance.h"

namespace zentoq::vector {

std::vector<RankedRow> brute_force_rank(DistanceMetric metric, std::span<const float> query, const float* rows,
                                        size_t n, uint64_t keep) {
  std::vector<float> dist(n);
  distance::distances_to_rows(metric, query, rows, n, dist.data());
  // A larger keep would send the partial sort and the final loop past the end of `order`.
  keep = std::min<uint64_t>(keep, n);
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  const bool any_nan = std::any_of(dist.begin(), dist.end(), [](float d) { return std::isnan(d); });
  if (n <= 1) {
    // nothing to sort
  } else if (!any_nan) {
    auto less = [&](uint64_t a, uint64_t b) { return dist[a] < dist[b] || (dist[a] == dist[b] && a < b); };
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(keep), order.end(), less);
  } else {
    // NaN breaks the strict weak ordering std::partial_sort requires, so this branch merges runs
    // bottom-up over all n rows.
    std::vector<uint64_t> tmp(n);
    for (size_t width = 1; width < n; width *= 2) {
      for (size_t lo = 0; lo < n; lo += 2 * width) {
        // Clamping handles short runs: with n = 5, width = 2, lo = 4, mid and hi are both 5, so
        // the lone index is just copied.
        const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
        size_t i = lo, j = mid, o = lo;
        while (i < mid && j < hi) tmp[o++] = dist[order[j]] < dist[order[i]] ? order[j++] : order[i++];
        while (i < mid) tmp[o++] = order[i++];
        while (j < hi) tmp[o++] = order[j++];
      }
      // The next pass, or the final loop, reads the merged runs from `order`.
      order.swap(tmp);
    }
  }
  std::vector<RankedRow> out;
  out.reserve(keep);
  for (uint64_t i = 0; i < keep; ++i) out.push_back({order[i], dist[order[i]]});
  return out;
}

}  // namespace zentoq::vector
