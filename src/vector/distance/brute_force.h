// Exact nearest neighbours by comparing a query with every row of a contiguous matrix:
// the core of brute_force_search once its lists are converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/distance/metric.h"

namespace zentoq::vector {

struct RankedRow {
  uint64_t position = 0;  ///< row index in the matrix
  float distance = 0;
};

// Every row's distance to the query (rows of query.size() floats), then the first
// `keep` rows in ascending distance. The order is that of a stable merge sort that
// takes the right element only when strictly smaller, so equal distances keep row
// order and a NaN moves past nothing; without NaN a partial sort on (distance,
// position) gives the same first `keep`.
std::vector<RankedRow> brute_force_rank(DistanceMetric metric, std::span<const float> query, const float* rows,
                                        size_t n_rows, uint64_t keep);

}  // namespace zentoq::vector
